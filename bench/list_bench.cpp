// SPDX-License-Identifier: Apache-2.0
// The container listing the provider dialog makes (verify context, enumerate,
// and per container: open, both key pairs, certificate query, release) on
// tokens of 16, 64 and 255 key pairs (second argument 1: each with a
// certificate), beside the cost of reading the same token's objects once
// through raw PKCS#11.
#define CK_DISABLE_TRUE_FALSE 1
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypt/testing.h"
#include "platform/crypt/wincrypt.h"
#include "testkit/token.h"

namespace {

using ordavik::testkit::TokenDir;

// One token directory at a time (it owns SOFTHSM2_CONF): rebuilt when the
// layout changes, so benchmarks of one layout are registered together.
// `certified`: every pair also carries a certificate, so the listing checks
// each certificate's key against its pair's.
struct Fixture {
  int size = 0;
  bool certified = false;
  std::unique_ptr<TokenDir> dir;
};

Fixture& TokenOf(int size, bool certified) {
  static Fixture fixture;
  if (fixture.size != size || fixture.certified != certified) {
    ordavik::crypt::ResetCryptLayer();
    fixture.dir.reset();
    fixture.dir = std::make_unique<TokenDir>();
    auto layout = ordavik::testkit::ExchangeContainers("Bench", size);
    for (auto& pair : layout.pairs) pair.withCertificate = certified;
    fixture.dir->AddToken(layout);
    ordavik::crypt::ResetCryptLayer();
    fixture.size = size;
    fixture.certified = certified;
  }
  return fixture;
}

std::u16string Wide(const char* utf8) {
  const int units = MultiByteToWideChar(CP_THREAD_ACP, 0, utf8, -1, nullptr, 0);
  std::u16string out(static_cast<std::size_t>(units), u'\0');
  MultiByteToWideChar(CP_THREAD_ACP, 0, utf8, -1, out.data(), units);
  return out;
}

// One listing; returns the containers seen.
int ListOnce() {
  HCRYPTPROV verify = 0;
  if (!CryptAcquireContextW(&verify, nullptr, u"softhsm2", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    throw std::runtime_error("verify context");
  }
  int seen = 0;
  for (DWORD step = 0; step < 255; ++step) {
    std::array<BYTE, 520> buffer{};
    DWORD bytes = buffer.size();
    if (!CryptGetProvParam(verify, PP_ENUMCONTAINERS, buffer.data(), &bytes,
                           step == 0 ? CRYPT_FIRST : 0)) {
      break;
    }
    const std::u16string name = Wide(reinterpret_cast<const char*>(buffer.data()));
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, name.c_str(), u"softhsm2", PROV_RSA_FULL, 0)) {
      throw std::runtime_error("container");
    }
    for (DWORD keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
      HCRYPTKEY key = 0;
      if (!CryptGetUserKey(prov, keySpec, &key)) continue;
      DWORD certBytes = 0;
      CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &certBytes, 0);
      CryptDestroyKey(key);
    }
    CryptReleaseContext(prov, 0);
    ++seen;
  }
  CryptReleaseContext(verify, 0);
  return seen;
}

void BM_Listing(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  TokenOf(size, state.range(1) != 0);
  if (ListOnce() != size) state.SkipWithError("wrong container count");
  for (auto _ : state) benchmark::DoNotOptimize(ListOnce());
  state.counters["per_container"] = benchmark::Counter(
      size, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The floor: one search of the token and one read of the same attributes per
// object, through the module directly.
void BM_RawRead(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const bool certified = state.range(1) != 0;
  TokenOf(size, certified);
  CK_FUNCTION_LIST* fn = p11_kit_module_load(ordavik::testkit::SoftHsmModulePath().c_str(), 0);
  if (fn == nullptr || p11_kit_module_initialize(fn) != CKR_OK) {
    state.SkipWithError("module");
    return;
  }
  CK_SLOT_ID slots[8];
  CK_ULONG slotCount = 8;
  fn->C_GetSlotList(CK_TRUE, slots, &slotCount);
  std::size_t keys = 0;
  for (auto _ : state) {
    keys = 0;
    for (CK_ULONG s = 0; s < slotCount; ++s) {
      CK_TOKEN_INFO info{};
      if (fn->C_GetTokenInfo(slots[s], &info) != CKR_OK ||
          (info.flags & CKF_TOKEN_INITIALIZED) == 0) {
        continue;
      }
      CK_SESSION_HANDLE session = 0;
      fn->C_OpenSession(slots[s], CKF_SERIAL_SESSION, nullptr, nullptr, &session);
      fn->C_FindObjectsInit(session, nullptr, 0);
      std::vector<CK_OBJECT_HANDLE> handles(1024);
      CK_ULONG got = 0;
      fn->C_FindObjects(session, handles.data(), handles.size(), &got);
      fn->C_FindObjectsFinal(session);
      for (CK_ULONG i = 0; i < got; ++i) {
        CK_OBJECT_CLASS cls = 0;
        CK_KEY_TYPE keyType = 0;
        CK_CERTIFICATE_TYPE certType = 0;
        std::array<std::uint8_t, 64> id{};
        std::array<std::uint8_t, 128> label{};
        CK_BBOOL flags[5] = {};
        CK_ATTRIBUTE tmpl[] = {
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_ID, id.data(), id.size()},
            {CKA_LABEL, label.data(), label.size()},
            {CKA_KEY_TYPE, &keyType, sizeof keyType},
            {CKA_DECRYPT, &flags[0], 1},
            {CKA_UNWRAP, &flags[1], 1},
            {CKA_DERIVE, &flags[2], 1},
            {CKA_ENCRYPT, &flags[3], 1},
            {CKA_WRAP, &flags[4], 1},
            {CKA_CERTIFICATE_TYPE, &certType, sizeof certType},
            {CKA_VALUE, nullptr, 0},
        };
        fn->C_GetAttributeValue(session, handles[i], tmpl, sizeof tmpl / sizeof tmpl[0]);
        benchmark::DoNotOptimize(cls);
        ++keys;
      }
      fn->C_CloseSession(session);
    }
  }
  // Private key objects stay hidden without a login: one public key per
  // pair, and its certificate.
  if (keys != static_cast<std::size_t>(size) * (certified ? 2 : 1)) {
    state.SkipWithError("wrong object count");
  }
  state.counters["per_container"] = benchmark::Counter(
      size, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  p11_kit_module_finalize(fn);
  p11_kit_module_release(fn);
}

BENCHMARK(BM_Listing)->Args({16, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRead)->Args({16, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Listing)->Args({64, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRead)->Args({64, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Listing)->Args({255, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRead)->Args({255, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Listing)->Args({16, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRead)->Args({16, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Listing)->Args({255, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRead)->Args({255, 1})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ordavik::crypt::ResetCryptLayer();
  return 0;
}
