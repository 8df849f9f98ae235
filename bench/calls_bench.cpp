// SPDX-License-Identifier: Apache-2.0
// The PKCS#11 calls the program makes, counted by the pass-through module
// (faultmod.so) in front of SoftHSM2, beside a raw pass written here that does
// the same work and no more:
//  - start: the real program started to its dialog (the calls probe, a
//    child process) and closed with Esc; raw: load through p11-kit,
//    initialise, list, finalise;
//  - Refresh: the dialog's Refresh; raw: one listing;
//  - ordavik-cert list and write (without --to), run in this process through
//    the library the program is made of, its module started as its own
//    start does; raw: the module loaded and initialised, one listing (and
//    for write the write's floor);
//  - press: one Write Cert press (the write and the lists' rebuild) onto the
//    first pair; raw: the write's floor (the token checked, one session, one
//    search of the pair's objects and one read of each, the create, one
//    read-back, the destroys, one last look at the pair's certificates with
//    one read of each) and one listing.
// A raw listing reads the slot list, and per initialised token opens one
// session, makes one find of every object and one C_GetAttributeValue per
// object with every attribute the listing uses (certificate values
// included), and closes the session.
//
// Tokens: EC P-256 exchange pairs, 16, 64 or 255, plain or "certified" (every
// pair but the first carries a certificate, so one container is listed);
// and for the start, 2,500 pairs (5,000 key objects) with 2,499
// certificates, where the find returns every object but the enumeration
// examines only the first 255 containers. Every run is made without a delay
// (calls) and with 2 ms added to every call, as on a smart card or a
// forwarded token where each call is a round trip (times: the start's to
// its dialog first painted, the others' of the handler); the table printed
// at the end gathers both. The counts must not vary between a work's runs.
#define CK_DISABLE_TRUE_FALSE 1
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/x509.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <QApplication>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/ordavik_app.h"
#include "app/ordavik_dlg.h"
#include "ordavik-cert/arguments.h"
#include "ordavik-cert/check.h"
#include "ordavik-cert/commands.h"
#include "platform/crypt/testing.h"
#include "res/resources.h"
#include "testkit/faultmod.h"
#include "testkit/token.h"

namespace {

using ordavik::testkit::Bytes;
using ordavik::testkit::FaultControl;
using ordavik::testkit::TokenDir;
using Clock = std::chrono::steady_clock;

constexpr unsigned long kSlowDelayUs = 2000;
const std::string kTokenLabel = "Bench";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------- the token

struct Layout {
  int pairs = 0;
  bool certified = false;  // every pair but the first carries a certificate
  auto operator<=>(const Layout&) const = default;
  // Containers the dialog lists: certificate-less pairs, at most 255 examined.
  int listed() const { return certified ? 1 : std::min(pairs, 255); }
  // Objects visible without a login: one public key per pair, and the
  // certificates.
  std::size_t objects() const {
    return static_cast<std::size_t>(pairs) + (certified ? static_cast<std::size_t>(pairs - 1) : 0);
  }
};

// One token at a time, in front of the fault module; rebuilt when the layout
// changes. Holds the certificate file for the first pair, and the dialog once
// a Refresh or press needs it.
struct Fixture {
  Layout layout;
  std::unique_ptr<TokenDir> dir;
  Bytes firstId;
  Bytes firstCertificate;
  std::string certPath;
  double buildSeconds = 0;
  std::unique_ptr<GOrdavik_Dlg> dlg;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

void DropDialog() {
  Fixture& f = TheFixture();
  if (f.dlg) {
    f.dlg->DestroyWindow();
    theApp.m_pMainWnd = nullptr;
    f.dlg.reset();
  }
  ordavik::crypt::ResetCryptLayer();
}

Fixture& TokenOf(const Layout& layout) {
  Fixture& f = TheFixture();
  if (f.dir && f.layout == layout) return f;
  DropDialog();
  f.dir.reset();
  f.dir = std::make_unique<TokenDir>(TokenDir::Module::FaultModule);
  auto pairs = ordavik::testkit::ExchangeContainers(kTokenLabel, layout.pairs);
  for (std::size_t i = 1; i < pairs.pairs.size(); ++i) {
    pairs.pairs[i].withCertificate = layout.certified;
  }
  const auto start = Clock::now();
  const auto built = f.dir->AddToken(pairs);
  f.buildSeconds = SecondsSince(start);
  f.firstId = pairs.pairs[0].id;
  f.firstCertificate = TokenDir::IssueCertificate(built.publicKeyInfo[0], pairs.pairs[0].label);
  f.certPath = f.dir->WriteFile("first.cer", f.firstCertificate).string();
  f.layout = layout;
  return f;
}

// ---------------------------------------------------------------- raw PKCS#11

CK_FUNCTION_LIST* RawLoad() {
  CK_FUNCTION_LIST* fn = p11_kit_module_load(ordavik::testkit::FaultModulePath().c_str(), 0);
  if (fn == nullptr) throw std::runtime_error("p11-kit cannot load the fault module");
  if (p11_kit_module_initialize(fn) != CKR_OK) {
    p11_kit_module_release(fn);
    throw std::runtime_error("the fault module does not initialise");
  }
  return fn;
}

void RawUnload(CK_FUNCTION_LIST* fn) {
  p11_kit_module_finalize(fn);
  p11_kit_module_release(fn);
}

void Check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rv));
}

// Every attribute the listing uses, in one read per object: what an object
// is and whom it belongs to, a key's class of use and public value (RSA, EC,
// EdDSA, GOST), a certificate's type and value. Buffers are sized for real
// values, so no read needs a second call.
struct ObjectRead {
  CK_OBJECT_CLASS cls = 0;
  CK_KEY_TYPE keyType = 0;
  CK_CERTIFICATE_TYPE certType = 0;
  std::array<CK_BBOOL, 5> usage{};
  std::array<std::uint8_t, 64> id{};
  std::array<std::uint8_t, 256> label{};
  std::array<std::uint8_t, 8192> value{};
  std::array<std::uint8_t, 1024> publicKeyInfo{};
  std::array<std::uint8_t, 1024> modulus{};
  std::array<std::uint8_t, 16> exponent{};
  std::array<std::uint8_t, 256> ecParams{};
  std::array<std::uint8_t, 256> ecPoint{};
  std::array<std::uint8_t, 64> gostParams{};
  std::array<std::uint8_t, 64> gostDigest{};
  std::array<CK_ATTRIBUTE, 18> tmpl{};

  ObjectRead() {
    const auto set = [this](std::size_t i, CK_ATTRIBUTE_TYPE type, void* p, std::size_t n) {
      tmpl[i] = {type, p, static_cast<CK_ULONG>(n)};
    };
    set(0, CKA_CLASS, &cls, sizeof cls);
    set(1, CKA_ID, id.data(), id.size());
    set(2, CKA_LABEL, label.data(), label.size());
    set(3, CKA_KEY_TYPE, &keyType, sizeof keyType);
    set(4, CKA_DECRYPT, &usage[0], 1);
    set(5, CKA_UNWRAP, &usage[1], 1);
    set(6, CKA_DERIVE, &usage[2], 1);
    set(7, CKA_ENCRYPT, &usage[3], 1);
    set(8, CKA_WRAP, &usage[4], 1);
    set(9, CKA_CERTIFICATE_TYPE, &certType, sizeof certType);
    set(10, CKA_VALUE, value.data(), value.size());
    set(11, CKA_PUBLIC_KEY_INFO, publicKeyInfo.data(), publicKeyInfo.size());
    set(12, CKA_MODULUS, modulus.data(), modulus.size());
    set(13, CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size());
    set(14, CKA_EC_PARAMS, ecParams.data(), ecParams.size());
    set(15, CKA_EC_POINT, ecPoint.data(), ecPoint.size());
    set(16, CKA_GOSTR3410_PARAMS, gostParams.data(), gostParams.size());
    set(17, CKA_GOSTR3411_PARAMS, gostDigest.data(), gostDigest.size());
  }
};

// One read of the object; throws when the read needed more than one call.
void ReadObject(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  ObjectRead read;
  const CK_RV rv = fn->C_GetAttributeValue(session, object, read.tmpl.data(), read.tmpl.size());
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE) {
    Check(rv, "C_GetAttributeValue");
  }
  const bool keyRead = read.tmpl[15].ulValueLen != CK_UNAVAILABLE_INFORMATION;
  const bool certRead = read.tmpl[10].ulValueLen != CK_UNAVAILABLE_INFORMATION;
  if ((read.cls == CKO_PUBLIC_KEY && !keyRead) || (read.cls == CKO_CERTIFICATE && !certRead)) {
    throw std::runtime_error("an object's public value was not read");
  }
}

// The raw listing; returns the objects read.
std::size_t RawList(CK_FUNCTION_LIST* fn) {
  std::array<CK_SLOT_ID, 64> slotIds{};
  CK_ULONG slotCount = slotIds.size();
  Check(fn->C_GetSlotList(CK_TRUE, slotIds.data(), &slotCount), "C_GetSlotList");
  std::size_t objects = 0;
  for (CK_ULONG s = 0; s < slotCount; ++s) {
    CK_TOKEN_INFO info{};
    if (fn->C_GetTokenInfo(slotIds[s], &info) != CKR_OK ||
        (info.flags & CKF_TOKEN_INITIALIZED) == 0) {
      continue;
    }
    CK_SESSION_HANDLE session = 0;
    Check(fn->C_OpenSession(slotIds[s], CKF_SERIAL_SESSION, nullptr, nullptr, &session),
          "C_OpenSession");
    Check(fn->C_FindObjectsInit(session, nullptr, 0), "C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> handles;
    std::vector<CK_OBJECT_HANDLE> batch(16384);
    for (;;) {
      CK_ULONG got = 0;
      Check(fn->C_FindObjects(session, batch.data(), batch.size(), &got), "C_FindObjects");
      handles.insert(handles.end(), batch.begin(), batch.begin() + static_cast<long>(got));
      if (got < batch.size()) break;
    }
    Check(fn->C_FindObjectsFinal(session), "C_FindObjectsFinal");
    for (const CK_OBJECT_HANDLE h : handles) ReadObject(fn, session, h);
    objects += handles.size();
    Check(fn->C_CloseSession(session), "C_CloseSession");
  }
  return objects;
}

// The slot of the bench token (looked up outside any count: the program
// knows it from its listing).
CK_SLOT_ID BenchSlot(CK_FUNCTION_LIST* fn) {
  std::array<CK_SLOT_ID, 64> slotIds{};
  CK_ULONG count = slotIds.size();
  Check(fn->C_GetSlotList(CK_TRUE, slotIds.data(), &count), "C_GetSlotList");
  for (CK_ULONG s = 0; s < count; ++s) {
    CK_TOKEN_INFO info{};
    if (fn->C_GetTokenInfo(slotIds[s], &info) == CKR_OK &&
        std::string(reinterpret_cast<const char*>(info.label), kTokenLabel.size()) == kTokenLabel) {
      return slotIds[s];
    }
  }
  throw std::runtime_error("no bench token");
}

// The objects under `id` (of class `cls` only, when given), in an open
// session: one search, one batch.
std::vector<CK_OBJECT_HANDLE> ObjectsWithId(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session,
                                            Bytes id, std::optional<CK_OBJECT_CLASS> cls = {}) {
  CK_OBJECT_CLASS wanted = cls.value_or(0);
  std::vector<CK_ATTRIBUTE> query{{CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}};
  if (cls) query.push_back({CKA_CLASS, &wanted, sizeof wanted});
  Check(fn->C_FindObjectsInit(session, query.data(), static_cast<CK_ULONG>(query.size())),
        "C_FindObjectsInit");
  std::array<CK_OBJECT_HANDLE, 64> found{};
  CK_ULONG got = 0;
  Check(fn->C_FindObjects(session, found.data(), found.size(), &got), "C_FindObjects");
  Check(fn->C_FindObjectsFinal(session), "C_FindObjectsFinal");
  return {found.begin(), found.begin() + static_cast<long>(got)};
}

std::vector<CK_OBJECT_HANDLE> CertificatesOf(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session,
                                             Bytes id) {
  return ObjectsWithId(fn, session, std::move(id), CKO_CERTIFICATE);
}

// The certificates among `objects`, each object read once (its class and
// value in one call), as a write must read what a search claims.
std::vector<CK_OBJECT_HANDLE> ReadEach(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session,
                                       const std::vector<CK_OBJECT_HANDLE>& objects) {
  std::vector<CK_OBJECT_HANDLE> certificates;
  for (const CK_OBJECT_HANDLE h : objects) {
    CK_OBJECT_CLASS cls = 0;
    std::array<std::uint8_t, 8192> value{};
    std::array<CK_ATTRIBUTE, 2> read{
        {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE, value.data(), value.size()}}};
    // A key object's CKA_VALUE is absent or sensitive: not an error here.
    const CK_RV rv = fn->C_GetAttributeValue(session, h, read.data(), read.size());
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE) {
      Check(rv, "C_GetAttributeValue");
    }
    if (cls == CKO_CERTIFICATE) certificates.push_back(h);
  }
  return certificates;
}

Bytes DerOf(const X509_NAME* name) {
  unsigned char* der = nullptr;
  const int n = i2d_X509_NAME(name, &der);
  Bytes out(der, der + std::max(n, 0));
  OPENSSL_free(der);
  return out;
}

// The write's floor: the token checked, one session, the pair's objects
// found by its CKA_ID and each read once (its key to compare, its older
// certificates), the new one created and read back, the older ones
// destroyed, and one last look at the pair's certificates, each read once,
// for another writer.
void RawWrite(CK_FUNCTION_LIST* fn, CK_SLOT_ID slot, const Bytes& id, const Bytes& certificate,
              const std::string& label) {
  const unsigned char* p = certificate.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
  if (cert == nullptr) throw std::runtime_error("the bench certificate does not decode");
  Bytes subject = DerOf(X509_get_subject_name(cert));
  Bytes issuer = DerOf(X509_get_issuer_name(cert));
  unsigned char* serialDer = nullptr;
  const int serialBytes = i2d_ASN1_INTEGER(X509_get_serialNumber(cert), &serialDer);
  Bytes serial(serialDer, serialDer + std::max(serialBytes, 0));
  OPENSSL_free(serialDer);
  X509_free(cert);

  CK_TOKEN_INFO info{};
  Check(fn->C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
  CK_SESSION_HANDLE session = 0;
  Check(fn->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        "C_OpenSession");
  const std::vector<CK_OBJECT_HANDLE> older = ReadEach(fn, session, ObjectsWithId(fn, session, id));
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  Bytes idCopy = id;
  Bytes value = certificate;
  std::string labelCopy = label;
  std::array<CK_ATTRIBUTE, 10> tmpl{{
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
      {CKA_TOKEN, &yes, 1},
      {CKA_PRIVATE, &no, 1},
      {CKA_LABEL, labelCopy.data(), static_cast<CK_ULONG>(labelCopy.size())},
      {CKA_ID, idCopy.data(), static_cast<CK_ULONG>(idCopy.size())},
      {CKA_SUBJECT, subject.data(), static_cast<CK_ULONG>(subject.size())},
      {CKA_ISSUER, issuer.data(), static_cast<CK_ULONG>(issuer.size())},
      {CKA_SERIAL_NUMBER, serial.data(), static_cast<CK_ULONG>(serial.size())},
      {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())},
  }};
  CK_OBJECT_HANDLE created = 0;
  Check(fn->C_CreateObject(session, tmpl.data(), tmpl.size(), &created), "C_CreateObject");
  CK_OBJECT_CLASS backClass = 0;
  CK_CERTIFICATE_TYPE backType = 0;
  std::array<std::uint8_t, 64> backId{};
  std::array<std::uint8_t, 8192> backValue{};
  std::array<CK_ATTRIBUTE, 4> back{{
      {CKA_CLASS, &backClass, sizeof backClass},
      {CKA_CERTIFICATE_TYPE, &backType, sizeof backType},
      {CKA_ID, backId.data(), backId.size()},
      {CKA_VALUE, backValue.data(), backValue.size()},
  }};
  Check(fn->C_GetAttributeValue(session, created, back.data(), back.size()), "C_GetAttributeValue");
  if (backClass != CKO_CERTIFICATE || backType != CKC_X_509 || back[2].ulValueLen != id.size() ||
      !std::equal(id.begin(), id.end(), backId.begin()) ||
      back[3].ulValueLen != certificate.size() ||
      !std::equal(certificate.begin(), certificate.end(), backValue.begin())) {
    throw std::runtime_error("the certificate read back differs");
  }
  for (const CK_OBJECT_HANDLE h : older) Check(fn->C_DestroyObject(session, h), "C_DestroyObject");
  if (ReadEach(fn, session, CertificatesOf(fn, session, id)).size() != 1) {
    throw std::runtime_error("the pair does not hold the new certificate alone");
  }
  Check(fn->C_CloseSession(session), "C_CloseSession");
}

// Takes the first pair's certificates away again, outside any count, so that
// every press meets the same token.
void RemoveFirstCertificates(CK_FUNCTION_LIST* fn, CK_SLOT_ID slot) {
  CK_SESSION_HANDLE session = 0;
  Check(fn->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        "C_OpenSession");
  for (const CK_OBJECT_HANDLE h : CertificatesOf(fn, session, TheFixture().firstId)) {
    Check(fn->C_DestroyObject(session, h), "C_DestroyObject");
  }
  Check(fn->C_CloseSession(session), "C_CloseSession");
}

// ---------------------------------------------------------------- one measure

// Calls and wall time of one piece of work through the fault module.
struct Measured {
  unsigned long calls = 0;
  double seconds = 0;
};

// With ORDAVIK_CALLS_DETAIL set, each count is followed on standard error by
// its calls per function (and, set to "sequence", every call in order), so that a change in a count
// can be traced to the calls that make it.
void PrintCallsByFunction(const FaultControl& fault, unsigned long total) {
  std::map<std::string, unsigned long> byName;
  for (unsigned long n = 1; n <= total; ++n) ++byName[fault.CallName(n)];
  std::string line = std::to_string(total) + " calls:";
  for (const auto& [name, count] : byName) line += " " + name + " " + std::to_string(count);
  if (std::string_view(std::getenv("ORDAVIK_CALLS_DETAIL")) == "sequence") {
    line += "\n  in order:";
    for (unsigned long n = 1; n <= total; ++n) line += " " + fault.CallName(n);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

template <typename Work>
Measured Count(const FaultControl& fault, unsigned long delayUs, Work&& work) {
  fault.Reset();
  fault.DelayUs(delayUs);
  const auto start = Clock::now();
  work();
  Measured m{0, SecondsSince(start)};
  fault.DelayUs(0);
  m.calls = fault.CallTotal();
  if (std::getenv("ORDAVIK_CALLS_DETAIL") != nullptr) PrintCallsByFunction(fault, m.calls);
  return m;
}

// ---------------------------------------------------------------- the program

// Starts the calls probe with the fault module delaying every call by
// `delayUs`; returns the calls of the whole run and the time to the dialog.
Measured StartProgram(unsigned long delayUs, int expectedRows) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    close(fds[0]);
    if (delayUs != 0) {
      setenv("ORDAVIK_FAULT_PLAN", ("delay_us:" + std::to_string(delayUs)).c_str(), 1);
    }
    char* argv[] = {const_cast<char*>(ORDAVIK_CALLS_PROBE), nullptr};
    execv(ORDAVIK_CALLS_PROBE, argv);
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  Measured m;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
    if (out.empty()) m.seconds = SecondsSince(start);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the probe did not end cleanly: " + out);
  }
  int providers = 0;
  int rows = 0;
  unsigned long shownCalls = 0;
  unsigned long total = 0;
  if (std::sscanf(out.c_str(), "shown %d %d calls %lu\ntotal %lu", &providers, &rows, &shownCalls,
                  &total) != 4 ||
      providers != 1 || rows != expectedRows) {
    throw std::runtime_error("the probe said: " + out);
  }
  m.calls = total;
  return m;
}

GOrdavik_Dlg& DialogOf(Fixture& f) {
  if (!f.dlg) {
    ordavik::crypt::ResetCryptLayer();
    f.dlg = std::make_unique<GOrdavik_Dlg>();
    if (!f.dlg->Create(IDD_MAIN, nullptr)) throw std::runtime_error("no dialog");
    theApp.m_pMainWnd = f.dlg.get();
    // In the member, not only the field: every refresh pushes the member back.
    f.dlg->m_certPath = QString::fromStdString(f.certPath).toStdU16String().c_str();
    f.dlg->UpdateData(FALSE);
  }
  return *f.dlg;
}

void ExpectRows(GOrdavik_Dlg& dlg, int rows, const char* after) {
  if (dlg.m_containerList.GetCount() != rows) {
    throw std::runtime_error(std::string("the dialog lists ") +
                             std::to_string(dlg.m_containerList.GetCount()) + " containers after " +
                             after + ", not " + std::to_string(rows));
  }
}

// ---------------------------------------------------------------- the works

enum class Work { Start, Refresh, Press, CliList, CliWrite };

const char* NameOf(Work w) {
  switch (w) {
    case Work::Start:
      return "start";
    case Work::Refresh:
      return "Refresh";
    case Work::Press:
      return "Write Cert press";
    case Work::CliList:
      return "ordavik-cert list";
    case Work::CliWrite:
      return "ordavik-cert write";
  }
  return "";
}

// One run of the work by the program and by the raw pass.
struct Pass {
  Measured program;
  Measured raw;
};

Pass RunStart(Fixture& f, unsigned long delayUs) {
  DropDialog();
  Pass pass;
  pass.program = StartProgram(delayUs, f.layout.listed());
  const FaultControl fault;
  std::size_t objects = 0;
  pass.raw = Count(fault, delayUs, [&] {
    CK_FUNCTION_LIST* fn = RawLoad();
    objects = RawList(fn);
    RawUnload(fn);
  });
  if (objects != f.layout.objects()) throw std::runtime_error("the raw pass read other objects");
  return pass;
}

Pass RunRefresh(Fixture& f, unsigned long delayUs) {
  GOrdavik_Dlg& dlg = DialogOf(f);
  const FaultControl fault;
  Pass pass;
  pass.program = Count(fault, delayUs, [&] { dlg.OnRefresh(); });
  ExpectRows(dlg, f.layout.listed(), "Refresh");
  CK_FUNCTION_LIST* fn = RawLoad();
  std::size_t objects = 0;
  pass.raw = Count(fault, delayUs, [&] { objects = RawList(fn); });
  RawUnload(fn);
  if (objects != f.layout.objects()) throw std::runtime_error("the raw pass read other objects");
  return pass;
}

Pass RunPress(Fixture& f, unsigned long delayUs) {
  GOrdavik_Dlg& dlg = DialogOf(f);
  // The token as the last press found it: its certificate was taken away
  // behind the dialog's back.
  dlg.OnRefresh();
  const FaultControl fault;
  Pass pass;
  pass.program = Count(fault, delayUs, [&] { dlg.OnWriteCert(); });
  if (dlg.m_lastStatus.str() != u"OK") {
    throw std::runtime_error(
        "the press did not store the certificate: " +
        QString::fromStdU16String(dlg.m_lastStatus.str() + u" " + dlg.m_statusInfo.str())
            .toStdString());
  }
  ExpectRows(dlg, f.layout.listed() - 1, "the press");
  CK_FUNCTION_LIST* fn = RawLoad();
  const CK_SLOT_ID slot = BenchSlot(fn);
  RemoveFirstCertificates(fn, slot);
  std::size_t objects = 0;
  pass.raw = Count(fault, delayUs, [&] {
    RawWrite(fn, slot, f.firstId, f.firstCertificate, "container 1000");
    objects = RawList(fn);
  });
  RemoveFirstCertificates(fn, slot);
  RawUnload(fn);
  if (objects != f.layout.objects() + 1)
    throw std::runtime_error("the raw pass read other objects");
  return pass;
}

// The command-line program's commands, run in this process through the
// library it is made of, its standard output sent to /dev/null for the run.
template <typename Command>
int Quietly(Command&& command) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);
  const int status = command();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return status;
}

// `list`: every pair with its certificate and details, the module started
// as the program starts it; raw: the module loaded and initialised, one
// listing.
// One command of the program, counted from a crypt layer that has started
// nothing yet, as a new process of it starts.
template <typename Command>
Measured CountCommand(const FaultControl& fault, unsigned long delayUs, const char* name,
                      Command&& command) {
  DropDialog();
  int status = -1;
  const Measured m = Count(fault, delayUs, [&] { status = Quietly(command); });
  if (status != 0) throw std::runtime_error(std::string("ordavik-cert ") + name + " failed");
  return m;
}

Pass RunCliList(Fixture& f, unsigned long delayUs) {
  const FaultControl fault;
  ordavik::cert::Arguments args;
  args.command = ordavik::cert::Command::List;
  Pass pass;
  pass.program = CountCommand(fault, delayUs, "list", [&] { return RunList(args); });
  // Both start the module: the program is a process of its own each time.
  CK_FUNCTION_LIST* fn = nullptr;
  std::size_t objects = 0;
  pass.raw = Count(fault, delayUs, [&] {
    fn = RawLoad();
    objects = RawList(fn);
  });
  RawUnload(fn);
  if (objects != f.layout.objects()) throw std::runtime_error("the raw pass read other objects");
  return pass;
}

// `write` without --to onto the first pair, found by its key among all
// (the module started, as for list); raw: the module loaded and
// initialised, one listing and the write's floor. The program's count also
// holds the check it ends with (two searches and their reads).
Pass RunCliWrite(Fixture& f, unsigned long delayUs) {
  const FaultControl fault;
  ordavik::cert::Arguments args;
  args.command = ordavik::cert::Command::Write;
  args.file = f.certPath;
  Pass pass;
  pass.program = CountCommand(fault, delayUs, "write", [&] { return RunWrite(args); });
  ordavik::crypt::ResetCryptLayer();
  CK_FUNCTION_LIST* fn = RawLoad();
  const CK_SLOT_ID slot = BenchSlot(fn);
  RemoveFirstCertificates(fn, slot);
  RawUnload(fn);
  std::size_t objects = 0;
  pass.raw = Count(fault, delayUs, [&] {
    fn = RawLoad();
    objects = RawList(fn);
    RawWrite(fn, slot, f.firstId, f.firstCertificate, "container 1000");
  });
  RemoveFirstCertificates(fn, slot);
  RawUnload(fn);
  if (objects != f.layout.objects()) throw std::runtime_error("the raw pass read other objects");
  return pass;
}

Pass Run(Work work, Fixture& f, unsigned long delayUs) {
  switch (work) {
    case Work::Start:
      return RunStart(f, delayUs);
    case Work::Refresh:
      return RunRefresh(f, delayUs);
    case Work::Press:
      return RunPress(f, delayUs);
    case Work::CliList:
      return RunCliList(f, delayUs);
    case Work::CliWrite:
      return RunCliWrite(f, delayUs);
  }
  throw std::logic_error("no such work");
}

// ---------------------------------------------------------------- the table

std::string LayoutName(const Layout& l) {
  if (l.pairs > 255) {
    return std::to_string(2 * l.pairs) + " key objects, " + std::to_string(l.pairs - 1) +
           " certified";
  }
  std::string name = std::to_string(l.pairs) + " containers";
  if (l.certified) name += ", " + std::to_string(l.pairs - 1) + " certified";
  return name;
}

struct Row {
  std::optional<Pass> counted;  // without a delay
  std::optional<Pass> slow;     // 2 ms a call
};

using RowKey = std::tuple<Layout, int>;
std::map<RowKey, Row>& Table() {
  static std::map<RowKey, Row> table;
  return table;
}
std::vector<RowKey>& TableOrder() {
  static std::vector<RowKey> order;
  return order;
}

void Note(const Layout& layout, Work work, bool slow, const Pass& pass) {
  const RowKey key{layout, static_cast<int>(work)};
  if (Table().find(key) == Table().end()) TableOrder().push_back(key);
  (slow ? Table()[key].slow : Table()[key].counted) = pass;
}

std::string Fixed(double v, int digits) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, v);
  return buffer;
}

void PrintTable() {
  if (TableOrder().empty()) return;
  std::printf(
      "\n| work | token | program calls | raw floor | ratio | program at 2 ms | raw at 2 ms | "
      "ratio |\n|---|---|---|---|---|---|---|---|\n");
  for (const RowKey& key : TableOrder()) {
    const Row& row = Table()[key];
    std::string line = std::string("| ") + NameOf(static_cast<Work>(std::get<1>(key))) + " | " +
                       LayoutName(std::get<0>(key)) + " | ";
    if (row.counted) {
      const Pass& p = *row.counted;
      line += std::to_string(p.program.calls) + " | " + std::to_string(p.raw.calls) + " | " +
              Fixed(static_cast<double>(p.program.calls) / static_cast<double>(p.raw.calls), 2) +
              " | ";
    } else {
      line += " | | | ";
    }
    if (row.slow) {
      const Pass& p = *row.slow;
      line += Fixed(p.program.seconds, 2) + " s | " + Fixed(p.raw.seconds, 2) + " s | " +
              Fixed(p.program.seconds / p.raw.seconds, 2) + " |";
    } else {
      line += " | | |";
    }
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

// ---------------------------------------------------------------- benchmarks

void BM_Calls(benchmark::State& state, Work work, Layout layout, unsigned long delayUs) {
  try {
    Fixture& f = TokenOf(layout);
    state.counters["token_build_s"] = f.buildSeconds;
    Pass sum;
    std::optional<unsigned long> calls;
    std::optional<unsigned long> rawCalls;
    for (auto _ : state) {
      const Pass pass = Run(work, f, delayUs);
      // The counts of one layout do not vary from run to run; a change
      // means the measure itself is wrong.
      if ((calls && *calls != pass.program.calls) || (rawCalls && *rawCalls != pass.raw.calls)) {
        state.SkipWithError("the calls differ between runs");
        return;
      }
      calls = pass.program.calls;
      rawCalls = pass.raw.calls;
      sum.program.seconds += pass.program.seconds;
      sum.raw.seconds += pass.raw.seconds;
      state.SetIterationTime(pass.program.seconds);
    }
    const double runs = static_cast<double>(state.iterations());
    Pass mean{{*calls, sum.program.seconds / runs}, {*rawCalls, sum.raw.seconds / runs}};
    state.counters["calls"] = static_cast<double>(mean.program.calls);
    state.counters["raw_calls"] = static_cast<double>(mean.raw.calls);
    state.counters["ratio"] =
        static_cast<double>(mean.program.calls) / static_cast<double>(mean.raw.calls);
    if (delayUs != 0) {
      state.counters["raw_ms"] = mean.raw.seconds * 1e3;
      state.counters["time_ratio"] = mean.program.seconds / mean.raw.seconds;
    }
    Note(layout, work, delayUs != 0, mean);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void Register(Work work, Layout layout, int iterations) {
  for (const unsigned long delayUs : {0UL, kSlowDelayUs}) {
    std::string name = std::string("calls/") + NameOf(work) + "/" + LayoutName(layout);
    if (delayUs != 0) name += "/2ms a call";
    benchmark::RegisterBenchmark(name.c_str(), BM_Calls, work, layout, delayUs)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations);
  }
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (AfxGetApp() != &theApp) return 1;
  AfxRegisterResources(&OrdavikResources());
  QApplication app(argc, argv);
  // Held for the whole run, so that the module's counters and delay survive
  // every unload by the crypt layer and the raw pass.
  if (dlopen(ordavik::testkit::FaultModulePath().c_str(), RTLD_NOW) == nullptr) return 1;
  // One layout at a time, its works together, so that each token is built once.
  for (const Layout layout : {Layout{16, false}, Layout{16, true}, Layout{64, false},
                              Layout{64, true}, Layout{255, false}, Layout{255, true}}) {
    for (const Work work :
         {Work::Start, Work::Refresh, Work::Press, Work::CliList, Work::CliWrite}) {
      Register(work, layout, 2);
    }
  }
  Register(Work::Start, Layout{2500, true}, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  DropDialog();
  TheFixture().dir.reset();
  benchmark::Shutdown();
  PrintTable();
  return 0;
}
