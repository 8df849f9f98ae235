// SPDX-License-Identifier: Apache-2.0
// A whole Write Cert press (load the file, open the container, export its
// public key, decode and compare the certificate, store it, rebuild both
// lists) on a token with 255 containers, beside the rebuild of the lists
// alone. Between presses the stored certificate is deleted again through raw
// PKCS#11, so every press meets the same token.
#define CK_DISABLE_TRUE_FALSE 1
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <benchmark/benchmark.h>

#include <QApplication>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/ordavik_app.h"
#include "app/ordavik_dlg.h"
#include "platform/crypt/testing.h"
#include "res/resources.h"
#include "testkit/token.h"

namespace {

using ordavik::testkit::TokenDir;

constexpr int kContainers = 255;

// Destroys every certificate object of the token labelled "Bench".
void DeleteCertificates() {
  CK_FUNCTION_LIST* fn = p11_kit_module_load(ordavik::testkit::SoftHsmModulePath().c_str(), 0);
  if (fn == nullptr || p11_kit_module_initialize(fn) != CKR_OK) {
    throw std::runtime_error("cannot load SoftHSM2");
  }
  CK_ULONG count = 0;
  fn->C_GetSlotList(CK_TRUE, nullptr, &count);
  std::vector<CK_SLOT_ID> slotIds(count);
  fn->C_GetSlotList(CK_TRUE, slotIds.data(), &count);
  for (CK_SLOT_ID slot : slotIds) {
    CK_TOKEN_INFO info{};
    if (fn->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
    if (std::string(reinterpret_cast<const char*>(info.label), 5) != "Bench") continue;
    CK_SESSION_HANDLE session = 0;
    fn->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE query{CKA_CLASS, &cls, sizeof cls};
    fn->C_FindObjectsInit(session, &query, 1);
    CK_OBJECT_HANDLE objects[16];
    CK_ULONG found = 0;
    fn->C_FindObjects(session, objects, 16, &found);
    fn->C_FindObjectsFinal(session);
    for (CK_ULONG i = 0; i < found; ++i) fn->C_DestroyObject(session, objects[i]);
    fn->C_CloseSession(session);
  }
  p11_kit_module_finalize(fn);
  p11_kit_module_release(fn);
}

struct Fixture {
  std::unique_ptr<TokenDir> dir;
  std::unique_ptr<GOrdavik_Dlg> dlg;
};

Fixture& TheFixture() {
  static Fixture fixture;
  if (!fixture.dlg) {
    fixture.dir = std::make_unique<TokenDir>();
    const auto token =
        fixture.dir->AddToken(ordavik::testkit::ExchangeContainers("Bench", kContainers));
    // Row 0 of the sorted container list is "container 1000", the first pair.
    const auto file = fixture.dir->WriteFile(
        "first.cer", TokenDir::IssueCertificate(token.publicKeyInfo[0], "container 1000"));
    ordavik::crypt::ResetCryptLayer();
    fixture.dlg = std::make_unique<GOrdavik_Dlg>();
    if (!fixture.dlg->Create(IDD_MAIN, nullptr)) throw std::runtime_error("no dialog");
    theApp.m_pMainWnd = fixture.dlg.get();
    // Stored in the member, not only typed into the field: every refresh
    // pushes the member back into the field.
    fixture.dlg->m_certPath = QString::fromStdString(file.string()).toStdU16String().c_str();
    fixture.dlg->UpdateData(FALSE);
  }
  return fixture;
}

void BM_WriteCertPress(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    f.dlg->OnWriteCert();
    state.PauseTiming();
    if (f.dlg->m_lastStatus.str() != u"OK" ||
        f.dlg->m_containerList.GetCount() != kContainers - 1) {
      const std::string why =
          "the press did not store the certificate: " +
          QString::fromStdU16String(f.dlg->m_lastStatus.str() + u" " + f.dlg->m_statusInfo.str())
              .toStdString();
      state.SkipWithError(why.c_str());
      return;
    }
    DeleteCertificates();
    f.dlg->OnRefresh();
    state.ResumeTiming();
  }
}

void BM_RefreshAlone(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    f.dlg->OnRefresh();
  }
  if (f.dlg->m_containerList.GetCount() != kContainers) {
    state.SkipWithError("the refresh did not list every container");
  }
}

}  // namespace

BENCHMARK(BM_RefreshAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WriteCertPress)->Unit(benchmark::kMillisecond)->Iterations(30);

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (AfxGetApp() != &theApp) return 1;
  AfxRegisterResources(&OrdavikResources());
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  TheFixture().dlg->DestroyWindow();
  TheFixture().dlg.reset();
  benchmark::Shutdown();
  return 0;
}
