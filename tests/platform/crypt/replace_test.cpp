// SPDX-License-Identifier: Apache-2.0
// Replacing a key pair's certificate on a real SoftHSM2 token, judged by
// what the token holds afterwards: a write that fails at any step, before or
// after the token did the work, another writer at the same time, and objects
// that share the pair's CKA_ID without being its own.
#define CK_DISABLE_TRUE_FALSE 1
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <tuple>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypt/diagnostics.h"
#include "platform/crypt/pin_prompt.h"
#include "platform/crypt/testing.h"
#include "platform/crypt/wincrypt.h"
#include "platform/win32/codes.h"
#include "testkit/ckr.h"
#include "testkit/codes.h"
#include "testkit/faultmod.h"
#include "testkit/token.h"
#include "tests/platform/crypt/calls.h"

using ordavik::testkit::CkrName;
using ordavik::testkit::DescribeCode;
using ordavik::testkit::IsCkr;
using ordavik::testkit::IsCode;
using ::testing::AnyOf;

extern char** environ;

namespace ordavik::crypt_test {
namespace {

using ordavik::testkit::ExtraObject;

constexpr char kToken[] = "replace";
const Bytes kId{0x0A};
constexpr DWORD kUntouched = 0x0BADC0DE;

// The values of the certificate objects with the pair's CKA_ID, private ones
// included, sorted.
std::vector<Bytes> CertificatesUnderId(const Bytes& id = kId) {
  std::vector<Bytes> out;
  ordavik::testkit::ReadOptions login;
  login.userPin = "1234";
  for (const auto& o :
       ordavik::testkit::ReadTokenObjects(ordavik::testkit::SoftHsmModulePath(), kToken, login)) {
    if (o.cls == CKO_CERTIFICATE && o.id == id) out.push_back(o.value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t Count(const std::vector<Bytes>& list, const Bytes& value) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), value));
}

using Arrange = std::function<void(const FaultControl&)>;

// One exchange pair "p" (EC P-256, CKA_ID 0A) behind the fault module, with
// `older` certificates of its own and a CA certificate for another key filed
// under the same CKA_ID, as a whole chain imported under one ID would be.
class Replace : public ::testing::Test {
 protected:
  void Build(int older, PairLayout pair = {"p", kId, KeyClass::Exchange, KeyAlg::EcP256}) {
    dir_.emplace(TokenDir::Module::FaultModule);
    built_ = dir_->AddToken({kToken, {pair}});
    ca_ = TokenDir::ForeignCertificate();
    for (int i = 0; i < older; ++i) {
      older_.push_back(TokenDir::IssueCertificate(built_.publicKeyInfo[0], "older"));
    }
    fresh_ = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "fresh");
    Restore();
  }

  // Puts the layout's certificates back as they were before a write.
  void Restore() {
    ordavik::testkit::RemoveCertificates(kToken, kId);
    ordavik::testkit::AddObject(kToken, {ExtraObject::Kind::Certificate, kId, "ca", ca_});
    for (const Bytes& o : older_) {
      ordavik::testkit::AddObject(kToken, {ExtraObject::Kind::Certificate, kId, "p", o});
    }
  }

  // Opens the pair through the crypt layer, arranges the faults and writes
  // `cert`; returns the write's code. `calls`, when given, gets how often
  // each of kSteps' functions was called by the write itself.
  DWORD Write(const Bytes& cert, const Arrange& arrange,
              std::vector<unsigned long>* calls = nullptr) {
    EXPECT_TRUE(ordavik::crypt::ResetCryptLayer());
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptAcquireContextW(&prov, ContainerName(kToken, "p").c_str(), u"softhsm2",
                                     PROV_RSA_FULL, 0))
        << DescribeCode(GetLastError());
    EXPECT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key)) << DescribeCode(GetLastError());
    const FaultControl fault;
    fault.Reset();
    arrange(fault);
    SetLastError(kUntouched);
    const DWORD code =
        CryptSetKeyParam(key, KP_CERTIFICATE, cert.data(), 0) ? ERROR_SUCCESS : GetLastError();
    if (calls != nullptr) {
      calls->clear();
      for (const char* f : kSteps) calls->push_back(fault.CallCount(f));
    }
    fault.Reset();
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    EXPECT_TRUE(ordavik::crypt::ResetCryptLayer());
    return code;
  }

  // What must hold after any write of fresh_, whatever it answered.
  void ExpectInvariants(DWORD code) {
    SCOPED_TRACE("the write answered " + DescribeCode(code));
    std::vector<Bytes> certs = CertificatesUnderId();
    EXPECT_EQ(Count(certs, ca_), 1u) << "the CA certificate is not the pair's";
    certs.erase(std::find(certs.begin(), certs.end(), ca_));
    if (!older_.empty()) {
      EXPECT_FALSE(certs.empty()) << "the pair lost every certificate";
    }
    std::vector<Bytes> olderLeft;
    for (const Bytes& c : certs) {
      if (c != fresh_) olderLeft.push_back(c);
    }
    EXPECT_LE(Count(certs, fresh_), 1u);
    if (code == ERROR_SUCCESS) {
      EXPECT_EQ(certs, std::vector<Bytes>{fresh_}) << "stored, yet older ones remain";
    } else if (code == NTE_EXISTS) {
      // The report says so: the new one is there beside older ones.
      EXPECT_EQ(Count(certs, fresh_), 1u);
      EXPECT_FALSE(olderLeft.empty());
    } else {
      EXPECT_EQ(Count(certs, fresh_), 0u) << "refused, yet the new one is on the token";
      std::vector<Bytes> expected = older_;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(olderLeft, expected) << "refused, yet an older one is gone";
    }
  }

  void TearDown() override {
    ordavik::crypt::SetPinPrompt(nullptr);
    EXPECT_EQ(ordavik::crypt::LiveHandleCount(), 0u);
    EXPECT_TRUE(ordavik::crypt::ResetCryptLayer());
    dir_.reset();
  }

  static constexpr const char* kSteps[] = {
      "C_GetTokenInfo", "C_OpenSession",      "C_GetAttributeValue", "C_FindObjectsInit",
      "C_FindObjects",  "C_FindObjectsFinal", "C_CreateObject",      "C_DestroyObject",
      "C_Logout",       "C_CloseSession"};

  std::optional<TokenDir> dir_;
  BuiltToken built_;
  std::vector<Bytes> older_;
  Bytes ca_;
  Bytes fresh_;
};

// Every call a write makes, failing once before it reaches the token and
// once after the token did the work, on a pair with no, one and two older
// certificates.
class EveryStep : public Replace, public ::testing::WithParamInterface<int> {};

TEST_P(EveryStep, LeavesThePairWithWhatTheReportSays) {
  Build(GetParam());
  std::vector<unsigned long> calls;
  ASSERT_THAT(Write(
                  fresh_, [](const FaultControl&) {}, &calls),
              IsCode(ERROR_SUCCESS));
  ExpectInvariants(ERROR_SUCCESS);
  EXPECT_EQ(calls[7], older_.size()) << "one destroy per older certificate";

  int failures = 0;
  for (std::size_t f = 0; f < std::size(kSteps); ++f) {
    for (unsigned long nth = 1; nth <= calls[f]; ++nth) {
      for (const bool after : {false, true}) {
        SCOPED_TRACE(std::string(kSteps[f]) + " #" + std::to_string(nth) +
                     (after ? " fails after the token did it" : " fails"));
        Restore();
        const DWORD code = Write(fresh_, [&](const FaultControl& fault) {
          if (after) {
            fault.FailAfter(kSteps[f], nth, CKR_DEVICE_ERROR);
          } else {
            fault.FailCall(kSteps[f], nth, CKR_DEVICE_ERROR);
          }
        });
        if (code != ERROR_SUCCESS) ++failures;
        EXPECT_THAT(code,
                    AnyOf(IsCode(ERROR_SUCCESS), IsCode(ERROR_IO_DEVICE), IsCode(NTE_EXISTS)));
        ExpectInvariants(code);
      }
    }
  }
  // A fault injected before the token acts must show somewhere.
  EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Older, EveryStep, ::testing::Values(0, 1, 2),
                         [](const auto& row) { return std::to_string(row.param); });

TEST_F(Replace, TokenAnswersReadAsWhatHappened) {
  Build(1);
  const struct {
    CK_RV rv;
    DWORD code;
  } rows[] = {
      {CKR_DEVICE_ERROR, ERROR_IO_DEVICE},
      {CKR_DEVICE_MEMORY, SCARD_E_WRITE_TOO_MANY},
      {CKR_SESSION_CLOSED, SCARD_W_REMOVED_CARD},
      {CKR_SESSION_HANDLE_INVALID, SCARD_W_REMOVED_CARD},
      {CKR_SESSION_READ_ONLY, ERROR_WRITE_PROTECT},
      {CKR_FUNCTION_FAILED, SCARD_E_UNEXPECTED},
      {CKR_TEMPLATE_INCONSISTENT, SCARD_E_UNSUPPORTED_FEATURE},
      {CKR_SESSION_COUNT, SCARD_E_SHARING_VIOLATION},
      {CKR_HOST_MEMORY, NTE_NO_MEMORY},
      {CKR_USER_PIN_NOT_INITIALIZED, SCARD_W_CARD_NOT_AUTHENTICATED},
      {CKR_PIN_EXPIRED, ERROR_PASSWORD_EXPIRED},
      {CKR_USER_TYPE_INVALID, ERROR_LOGON_TYPE_NOT_GRANTED},
      {CKR_ACTION_PROHIBITED, NTE_PERM},
      {CKR_KEY_TYPE_INCONSISTENT, NTE_BAD_KEY_STATE},
      {CKR_GENERAL_ERROR, NTE_FAIL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(CkrName(row.rv));
    Restore();
    const DWORD code = Write(fresh_, [&](const FaultControl& fault) {
      fault.FailCall("C_CreateObject", 1, row.rv);
      // Read-only says write-protected from a token that needs no login; from
      // one that does, it asks for the login first (StoreFault's cases).
      if (row.rv == CKR_SESSION_READ_ONLY) fault.TokenFlags(0, CKF_LOGIN_REQUIRED);
    });
    EXPECT_THAT(code, IsCode(row.code));
    ExpectInvariants(code);
  }
}

TEST_F(Replace, ADestroyThatHappenedButFailedStillStores) {
  Build(2);
  // Both older objects go, each answered with a device error.
  const DWORD code = Write(fresh_, [](const FaultControl& fault) {
    fault.FailAfter("C_DestroyObject", 1, CKR_DEVICE_ERROR);
  });
  EXPECT_THAT(code, IsCode(ERROR_SUCCESS));
  ExpectInvariants(code);
}

TEST_F(Replace, TheSecondOlderRefusingKeepsTheNewOneAndSaysSo) {
  Build(2);
  const DWORD code = Write(fresh_, [](const FaultControl& fault) {
    fault.FailCall("C_DestroyObject", 2, CKR_DEVICE_ERROR, true);
  });
  EXPECT_THAT(code, IsCode(NTE_EXISTS));
  ExpectInvariants(code);
  EXPECT_EQ(CertificatesUnderId().size(), 3u);  // ca, fresh, one older
}

TEST_F(Replace, TheSameCertificateAlreadyThereIsNeverTakenBack) {
  Build(1);
  // The certificate being written is on the token already, beside an older
  // one that the token then refuses to let go.
  ordavik::testkit::AddObject(kToken, {ExtraObject::Kind::Certificate, kId, "p", fresh_});
  const DWORD code = Write(fresh_, [](const FaultControl& fault) {
    fault.FailCall("C_DestroyObject", 1, CKR_DEVICE_ERROR, true);
  });
  EXPECT_THAT(code, IsCode(ERROR_IO_DEVICE));
  std::vector<Bytes> expected{ca_, fresh_, older_[0]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(CertificatesUnderId(), expected);
}

TEST_F(Replace, ARollbackThatNeedsALoginKeepsTheOlderAndSaysSo) {
  Build(1);
  int asked = 0;
  ordavik::crypt::SetPinPrompt(AnsweringPin([&](const ordavik::crypt::PinRequest&) {
    ++asked;
    return std::optional<std::string>();  // cancelled
  }));
  // The token lets anyone create but wants a login to destroy.
  const DWORD code = Write(fresh_, [](const FaultControl& fault) {
    fault.FailCall("C_DestroyObject", 1, CKR_USER_NOT_LOGGED_IN, true);
  });
  EXPECT_EQ(asked, 1);
  EXPECT_THAT(code, IsCode(NTE_EXISTS));
  ExpectInvariants(code);
}

TEST_F(Replace, ACertificateForAnotherKeyUnderTheIdIsNeitherThePairsNorTouched) {
  Build(0);
  EXPECT_TRUE(ordavik::crypt::ResetCryptLayer());
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, ContainerName(kToken, "p").c_str(), u"softhsm2",
                                   PROV_RSA_FULL, 0));
  ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
  DWORD size = 0;
  EXPECT_FALSE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
  EXPECT_THAT(GetLastError(), IsCode(SCARD_E_NO_SUCH_CERTIFICATE));
  // Storing the CA certificate on the pair is refused: its key is another.
  SetLastError(kUntouched);
  EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, ca_.data(), 0));
  EXPECT_THAT(GetLastError(), IsCode(NTE_BAD_PUBLIC_KEY));
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  EXPECT_EQ(CertificatesUnderId(), std::vector<Bytes>{ca_});
}

TEST_F(Replace, APrivateCertificateOfThePairCountsOnceLoggedIn) {
  Build(0);
  const Bytes hidden = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "hidden");
  ordavik::testkit::AddObject(kToken, {ExtraObject::Kind::Certificate, kId, "p", hidden, true});
  ordavik::crypt::SetPinPrompt(AnsweringPin(
      [](const ordavik::crypt::PinRequest&) { return std::optional<std::string>("1234"); }));
  const DWORD code = Write(fresh_, [](const FaultControl& fault) { fault.RequireLogin(true); });
  EXPECT_THAT(code, IsCode(ERROR_SUCCESS));
  EXPECT_EQ(Count(CertificatesUnderId(), hidden), 0u);
  ExpectInvariants(code);
  for (const auto& o :
       ordavik::testkit::ReadTokenObjects(ordavik::testkit::SoftHsmModulePath(), kToken)) {
    if (o.value == fresh_) {
      EXPECT_FALSE(o.isPrivate);
    }
  }
}

// ---- which public key is the pair's ----

struct KeyCase {
  const char* name;
  PairLayout pair;
  // The write of a certificate for the pair's own key, and for the stray key.
  DWORD ownCode;
  DWORD strayCode;
  DWORD exportCode;  // ERROR_SUCCESS: the export gives the pair's own key
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class StrayPublicKey : public Replace, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(StrayPublicKey, NeverStandsForThePair) {
  const KeyCase& c = GetParam();
  dir_.emplace(TokenDir::Module::FaultModule);
  built_ = dir_->AddToken({kToken, {c.pair}});
  // Imported by mistake, or on purpose: another key with the pair's CKA_ID
  // and label, and a certificate for it.
  const Bytes stray = ordavik::testkit::AddObject(
      kToken, {ExtraObject::Kind::PublicKey, kId, "p", {}, false, KeyClass::Exchange});
  const Bytes strayCert = TokenDir::IssueCertificate(stray, "stray");
  ordavik::testkit::AddObject(kToken, {ExtraObject::Kind::Certificate, kId, "p", strayCert});
  const Bytes ownCert = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "own");
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());

  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, ContainerName(kToken, "p").c_str(), u"softhsm2",
                                   PROV_RSA_FULL, 0));
  DWORD size = 0;
  SetLastError(kUntouched);
  const BOOL exported = CryptExportPublicKeyInfo(
      prov, AT_KEYEXCHANGE, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, nullptr, &size);
  EXPECT_THAT(exported ? ERROR_SUCCESS : GetLastError(), IsCode(c.exportCode));
  ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
  // The stray key's certificate does not make the pair certified.
  EXPECT_FALSE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
  EXPECT_THAT(GetLastError(), IsCode(SCARD_E_NO_SUCH_CERTIFICATE));
  for (const auto& [cert, code] : {std::pair{strayCert, c.strayCode}, {ownCert, c.ownCode}}) {
    SetLastError(kUntouched);
    const BOOL stored = CryptSetKeyParam(key, KP_CERTIFICATE, cert.data(), 0);
    EXPECT_THAT(stored ? ERROR_SUCCESS : GetLastError(), IsCode(code));
  }
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));

  std::vector<Bytes> expected{strayCert};
  if (c.ownCode == ERROR_SUCCESS) expected.push_back(ownCert);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(CertificatesUnderId(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrayPublicKey,
    ::testing::Values(
        // Only public key objects are visible, and they disagree.
        KeyCase{.name = "unsettled",
                .pair = {.label = "p", .id = kId, .alg = KeyAlg::EcP256},
                .ownCode = NTE_BAD_KEYSET,
                .strayCode = NTE_BAD_KEYSET,
                .exportCode = NTE_BAD_KEYSET},
        // The private key shows its own modulus and settles it.
        KeyCase{.name = "settled_by_the_private_key",
                .pair = {.label = "p", .id = kId, .alg = KeyAlg::Rsa1024, .privateVisible = true},
                .ownCode = ERROR_SUCCESS,
                .strayCode = NTE_BAD_PUBLIC_KEY,
                .exportCode = ERROR_SUCCESS}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- two writers at once ----

// Runs the second writer in a process of its own; its exit status.
int RunOtherWriter(const std::string& certPath) {
  const std::string writer = ORDAVIK_TEST_WRITER;
  const std::string container = std::string("\\\\.\\") + kToken + "\\p";
  std::vector<std::string> args{writer, "softhsm2", container, "1", certPath};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, writer.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Stores `cert` on the pair through the crypt layer, as another copy of the
// program in this process would; the code.
DWORD WriteAsAnotherCopy(const Bytes& cert) {
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  if (!CryptAcquireContextW(&prov, ContainerName(kToken, "p").c_str(), u"softhsm2", PROV_RSA_FULL,
                            0)) {
    return GetLastError();
  }
  DWORD code = ERROR_SUCCESS;
  if (!CryptGetUserKey(prov, AT_KEYEXCHANGE, &key)) {
    code = GetLastError();
  } else {
    if (!CryptSetKeyParam(key, KP_CERTIFICATE, cert.data(), 0)) code = GetLastError();
    CryptDestroyKey(key);
  }
  CryptReleaseContext(prov, 0);
  return code;
}

struct Interleaving {
  const char* name;
  const char* call;  // this process's write stops before this call...
  unsigned long nth;
  bool ownIsGreater;  // ...and its certificate sorts after the other writer's
  // The other writer runs in a process of its own while this one is held;
  // otherwise inside the stopped call, on this thread. SoftHSM2 forgets what
  // other processes changed once it writes itself (its generation count
  // takes their updates as its own), so a stop right before this write's
  // own create is only coherent within one process.
  bool otherProcess;
};

void PrintTo(const Interleaving& c, std::ostream* os) { *os << c.name; }

class TwoWriters : public Replace, public ::testing::WithParamInterface<Interleaving> {};

TEST_P(TwoWriters, LeaveExactlyOneCertificate) {
  const Interleaving& c = GetParam();
  Build(1);
  Bytes mine = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "mine");
  Bytes theirs = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "theirs");
  if ((mine > theirs) != c.ownIsGreater) std::swap(mine, theirs);
  const std::string theirsPath = dir_->WriteFile("theirs.cer", theirs).string();

  struct Other {
    const Bytes* cert;
    DWORD code = kUntouched;
  } other{&theirs};
  bool held = false;
  int otherStatus = -1;
  std::thread process;
  const DWORD code = Write(mine, [&](const FaultControl& fault) {
    if (!c.otherProcess) {
      fault.OnCall(
          c.call, c.nth,
          [](void* context) {
            auto* o = static_cast<Other*>(context);
            o->code = WriteAsAnotherCopy(*o->cert);
          },
          &other);
      return;
    }
    fault.Hold(c.call, c.nth);
    process = std::thread([&held, &otherStatus, fault, theirsPath] {
      held = fault.WaitHeld(30000);
      if (held) otherStatus = RunOtherWriter(theirsPath);
      fault.Release();
    });
  });
  if (process.joinable()) process.join();
  if (c.otherProcess) {
    ASSERT_TRUE(held) << "the write never reached " << c.call;
    EXPECT_EQ(otherStatus, 0) << "the other writer did not store its certificate";
  } else {
    EXPECT_THAT(other.code, IsCode(ERROR_SUCCESS));
  }

  std::vector<Bytes> certs = CertificatesUnderId();
  ASSERT_EQ(Count(certs, ca_), 1u);
  certs.erase(std::find(certs.begin(), certs.end(), ca_));
  ASSERT_EQ(certs.size(), 1u) << "the pair must keep exactly one certificate";
  EXPECT_TRUE(certs[0] == mine || certs[0] == theirs);
  // This write says "stored" exactly when its certificate is the one left,
  // and else that the other's took its place.
  EXPECT_THAT(code, IsCode(certs[0] == mine ? ERROR_SUCCESS : ERROR_OBJECT_NOT_FOUND));
}

INSTANTIATE_TEST_SUITE_P(Table, TwoWriters,
                         ::testing::Values(Interleaving{.name = "before_the_first_search",
                                                        .call = "C_FindObjectsInit",
                                                        .nth = 1,
                                                        .ownIsGreater = false,
                                                        .otherProcess = true},
                                           Interleaving{.name = "before_creating_lesser",
                                                        .call = "C_CreateObject",
                                                        .nth = 1,
                                                        .ownIsGreater = false,
                                                        .otherProcess = false},
                                           Interleaving{.name = "before_creating_greater",
                                                        .call = "C_CreateObject",
                                                        .nth = 1,
                                                        .ownIsGreater = true,
                                                        .otherProcess = false},
                                           Interleaving{.name = "before_the_second_search",
                                                        .call = "C_FindObjectsInit",
                                                        .nth = 2,
                                                        .ownIsGreater = true,
                                                        .otherProcess = true},
                                           Interleaving{.name = "before_the_last_look",
                                                        .call = "C_FindObjectsInit",
                                                        .nth = 3,
                                                        .ownIsGreater = true,
                                                        .otherProcess = true},
                                           Interleaving{.name = "before_destroying_the_older",
                                                        .call = "C_DestroyObject",
                                                        .nth = 1,
                                                        .ownIsGreater = false,
                                                        .otherProcess = true}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- a certificate of another process seen late ----

// The second writer in a process of its own, held before a chosen call of
// its write until Go().
class HeldWriter {
 public:
  HeldWriter(const std::string& certPath, const std::string& pauseAt) {
    if (pipe(in_) != 0 || pipe(err_) != 0 || pipe(out_) != 0) ADD_FAILURE() << "no pipes";
    const std::string writer = ORDAVIK_TEST_WRITER;
    const std::string container = std::string("\\\\.\\") + kToken + "\\p";
    std::vector<std::string> args{writer, "softhsm2", container, "1", certPath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("ORDAVIK_WRITER_PAUSE=" + pauseAt);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_[1], STDERR_FILENO);
    if (posix_spawn(&pid_, writer.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      ADD_FAILURE() << "the writer did not start";
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {in_[0], out_[1], err_[1]}) close(fd);
  }
  ~HeldWriter() {
    if (pid_ > 0) Finish();
    for (int fd : {in_[1], out_[0], err_[0]}) close(fd);
  }
  // Waits until the writer stopped at its call; false when it ended first.
  bool WaitPaused() {
    std::string text;
    char c = 0;
    while (read(err_[0], &c, 1) == 1) {
      text += c;
      if (text.find("paused\n") != std::string::npos) return true;
    }
    return false;
  }
  void Go() {
    const char go = 'g';
    if (write(in_[1], &go, 1) != 1) ADD_FAILURE() << "the writer is gone";
  }
  // Lets the writer end; its code (0 when stored), or ~0 when it printed none.
  DWORD Finish() {
    Go();
    std::string text;
    char c = 0;
    while (read(out_[0], &c, 1) == 1) text += c;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return text.empty() ? ~DWORD{0} : static_cast<DWORD>(std::stoul(text, nullptr, 16));
  }

 private:
  int in_[2] = {-1, -1}, out_[2] = {-1, -1}, err_[2] = {-1, -1};
  pid_t pid_ = -1;
};

struct LateCase {
  const char* name;
  bool heldHere;      // this process's writer is held before its final look, else the other's
  bool ownIsGreater;  // this process's certificate sorts after the other's
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateRival : public Replace, public ::testing::WithParamInterface<LateCase> {};

// One writer is held before its final look while the other runs to its end.
// The other one's create comes after the held one's destroys, so SoftHSM2
// there takes them for its own change and never lists the held writer's
// certificate: it says "stored" from what it sees. The held writer's final
// look then lists that certificate beside its own, and yields to it.
TEST_P(LateRival, TheWriterThatLooksLastYields) {
  const LateCase& c = GetParam();
  Build(1);
  Bytes mine = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "mine");
  Bytes theirs = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "theirs");
  if ((mine > theirs) != c.ownIsGreater) std::swap(mine, theirs);
  const std::string theirsPath = dir_->WriteFile("theirs.cer", theirs).string();
  // The final look is a write's third search (after the pair's and its
  // certificates').
  const char* kFinalLook = "C_FindObjectsInit:3";

  std::optional<HeldWriter> other;
  DWORD otherCode = kUntouched;
  bool held = false;
  std::thread driver;
  const DWORD code = Write(mine, [&](const FaultControl& fault) {
    if (c.heldHere) {
      // The other writer has searched and waits before its create.
      other.emplace(theirsPath, "C_CreateObject:1");
      ASSERT_TRUE(other->WaitPaused());
      fault.Hold("C_FindObjectsInit", 3);
      driver = std::thread([&, fault] {
        held = fault.WaitHeld(30000);
        otherCode = other->Finish();
        fault.Release();
      });
    } else {
      fault.Hold("C_CreateObject", 1);
      driver = std::thread([&, fault] {
        held = fault.WaitHeld(30000);
        other.emplace(theirsPath, kFinalLook);
        EXPECT_TRUE(other->WaitPaused());
        fault.Release();
      });
    }
  });
  driver.join();
  if (!c.heldHere) otherCode = other->Finish();
  ASSERT_TRUE(held);

  std::vector<Bytes> certs = CertificatesUnderId();
  ASSERT_EQ(Count(certs, ca_), 1u);
  certs.erase(std::find(certs.begin(), certs.end(), ca_));
  ASSERT_EQ(certs.size(), 1u) << "the pair must keep exactly one certificate";
  // The writer that was not held answered first, "stored"; the held one
  // yielded to it.
  const DWORD heldCode = c.heldHere ? code : otherCode;
  const DWORD freeCode = c.heldHere ? otherCode : code;
  EXPECT_THAT(freeCode, IsCode(ERROR_SUCCESS));
  EXPECT_THAT(heldCode, IsCode(ERROR_OBJECT_NOT_FOUND));
  EXPECT_EQ(certs[0], c.heldHere ? theirs : mine);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LateRival,
    ::testing::Values(
        LateCase{.name = "held_here_lesser", .heldHere = true, .ownIsGreater = false},
        LateCase{.name = "held_here_greater", .heldHere = true, .ownIsGreater = true},
        LateCase{.name = "held_there_lesser", .heldHere = false, .ownIsGreater = false},
        LateCase{.name = "held_there_greater", .heldHere = false, .ownIsGreater = true}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- modules that answer wrongly ----

// The handle SoftHSM2 gives, in this process, to the object of class `cls`
// with CKA_ID kId (and, when given, CKA_VALUE `value`): the handle a lying
// module could name. The test's own load of SoftHSM2 shares the crypt layer's
// initialisation, so handles agree.
CK_OBJECT_HANDLE HandleOf(CK_OBJECT_CLASS cls, const Bytes& value = {}) {
  CK_FUNCTION_LIST* fn = p11_kit_module_load(ordavik::testkit::SoftHsmModulePath().c_str(), 0);
  if (fn == nullptr || p11_kit_module_initialize(fn) != CKR_OK) {
    ADD_FAILURE() << "SoftHSM2 did not load";
    return CK_INVALID_HANDLE;
  }
  CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
  CK_SLOT_ID slots[16];
  CK_ULONG count = 16;
  fn->C_GetSlotList(CK_TRUE, slots, &count);
  for (CK_ULONG i = 0; i < count && found == CK_INVALID_HANDLE; ++i) {
    CK_TOKEN_INFO info{};
    if (fn->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
    if (std::string(reinterpret_cast<const char*>(info.label), std::strlen(kToken)) != kToken) {
      continue;
    }
    CK_SESSION_HANDLE session = 0;
    fn->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    std::vector<CK_ATTRIBUTE> query{{CKA_CLASS, &cls, sizeof cls},
                                    {CKA_ID, const_cast<std::uint8_t*>(kId.data()), 1}};
    if (!value.empty()) {
      query.push_back({CKA_VALUE, const_cast<std::uint8_t*>(value.data()),
                       static_cast<CK_ULONG>(value.size())});
    }
    CK_ULONG n = 0;
    if (fn->C_FindObjectsInit(session, query.data(), static_cast<CK_ULONG>(query.size())) ==
        CKR_OK) {
      fn->C_FindObjects(session, &found, 1, &n);
      fn->C_FindObjectsFinal(session);
    }
    if (n != 1) found = CK_INVALID_HANDLE;
    fn->C_CloseSession(session);
  }
  p11_kit_module_finalize(fn);
  p11_kit_module_release(fn);
  EXPECT_NE(found, CK_INVALID_HANDLE) << "no such object on the token";
  return found;
}

std::size_t PublicKeysUnderId() {
  std::size_t n = 0;
  for (const auto& o :
       ordavik::testkit::ReadTokenObjects(ordavik::testkit::SoftHsmModulePath(), kToken)) {
    if (o.cls == CKO_PUBLIC_KEY && o.id == kId) ++n;
  }
  return n;
}

// ---- searches that list objects they were not asked for ----

// One object as a raw listing reads it: every object the token shows without
// a login, with its class, CKA_ID, label and CKA_VALUE where it has them.
struct RawObject {
  CK_OBJECT_CLASS cls = 0;
  Bytes id, label, value;
  auto operator<=>(const RawObject&) const = default;
};

void PrintTo(const RawObject& o, std::ostream* os) {
  *os << "class " << o.cls << ", " << o.id.size() << "-byte CKA_ID, label \""
      << std::string(o.label.begin(), o.label.end()) << "\", " << o.value.size() << "-byte value";
}

// Runs `use` on a read/write session of the test's own load of SoftHSM2 on
// the token (it shares the crypt layer's initialisation).
void WithSession(const std::function<void(CK_FUNCTION_LIST*, CK_SESSION_HANDLE)>& use) {
  CK_FUNCTION_LIST* fn = p11_kit_module_load(ordavik::testkit::SoftHsmModulePath().c_str(), 0);
  ASSERT_NE(fn, nullptr);
  ASSERT_THAT(p11_kit_module_initialize(fn), IsCkr(CKR_OK));
  CK_SLOT_ID slots[16];
  CK_ULONG count = 16;
  ASSERT_THAT(fn->C_GetSlotList(CK_TRUE, slots, &count), IsCkr(CKR_OK));
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info{};
    if (fn->C_GetTokenInfo(slots[i], &info) != CKR_OK ||
        std::string(reinterpret_cast<const char*>(info.label), std::strlen(kToken)) != kToken) {
      continue;
    }
    CK_SESSION_HANDLE session = 0;
    ASSERT_THAT(fn->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                  &session),
                IsCkr(CKR_OK));
    use(fn, session);
    fn->C_CloseSession(session);
    break;
  }
  p11_kit_module_finalize(fn);
  p11_kit_module_release(fn);
}

Bytes RawAttribute(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h,
                   CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (fn->C_GetAttributeValue(s, h, &a, 1) != CKR_OK ||
      a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return {};
  }
  Bytes out(a.ulValueLen);
  a.pValue = out.data();
  if (fn->C_GetAttributeValue(s, h, &a, 1) != CKR_OK) return {};
  out.resize(a.ulValueLen);
  return out;
}

std::vector<RawObject> RawListing() {
  std::vector<RawObject> out;
  WithSession([&out](CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE s) {
    std::vector<CK_OBJECT_HANDLE> handles;
    ASSERT_THAT(fn->C_FindObjectsInit(s, nullptr, 0), IsCkr(CKR_OK));
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG n = 0;
    while (fn->C_FindObjects(s, batch, 64, &n) == CKR_OK && n > 0) {
      handles.insert(handles.end(), batch, batch + n);
    }
    fn->C_FindObjectsFinal(s);
    for (const CK_OBJECT_HANDLE h : handles) {
      RawObject o;
      const Bytes cls = RawAttribute(fn, s, h, CKA_CLASS);
      if (cls.size() == sizeof o.cls) std::memcpy(&o.cls, cls.data(), sizeof o.cls);
      o.id = RawAttribute(fn, s, h, CKA_ID);
      o.label = RawAttribute(fn, s, h, CKA_LABEL);
      o.value = RawAttribute(fn, s, h, CKA_VALUE);
      out.push_back(std::move(o));
    }
  });
  std::sort(out.begin(), out.end());
  return out;
}

// A public data object on the token holding `value`.
void AddDataObject(const std::string& label, const Bytes& value) {
  WithSession([&](CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE s) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE attrs[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())},
        {CKA_VALUE, const_cast<std::uint8_t*>(value.data()), static_cast<CK_ULONG>(value.size())},
    };
    CK_OBJECT_HANDLE h = 0;
    ASSERT_THAT(fn->C_CreateObject(s, attrs, 5, &h), IsCkr(CKR_OK));
  });
}

// A module whose search ignores the pair's CKA_ID, or its whole template,
// lists objects that are not the pair's certificates: an archived copy of
// the pair's certificate filed under another CKA_ID, and a data object
// holding the same bytes. The write reads and checks each object itself, so
// both survive byte for byte, and "stored" still means that the pair's older
// certificates are gone and the new one is there.
TEST_F(Replace, ASearchThatListsWhatItWasNotAskedForDestroysOnlyThePairsOwn) {
  Build(2);
  const Bytes archiveId{0x0B};
  ordavik::testkit::AddObject(kToken,
                              {ExtraObject::Kind::Certificate, archiveId, "archive", older_[0]});
  AddDataObject("copy", older_[0]);
  const RawObject archived{CKO_CERTIFICATE, archiveId, Bytes{'a', 'r', 'c', 'h', 'i', 'v', 'e'},
                           older_[0]};
  const RawObject data{CKO_DATA, {}, Bytes{'c', 'o', 'p', 'y'}, older_[0]};
  // Everything but the pair's certificates, as it was before any write.
  const auto strangers = [](std::vector<RawObject> all) {
    std::erase_if(all, [](const RawObject& o) { return o.cls == CKO_CERTIFICATE && o.id == kId; });
    return all;
  };
  const std::vector<RawObject> before = strangers(RawListing());
  ASSERT_EQ(std::count(before.begin(), before.end(), archived), 1);
  ASSERT_EQ(std::count(before.begin(), before.end(), data), 1);

  for (const auto lie :
       {FaultControl::SearchLie::IgnoresId, FaultControl::SearchLie::IgnoresTemplate}) {
    SCOPED_TRACE(lie == FaultControl::SearchLie::IgnoresId ? "ignores CKA_ID"
                                                           : "ignores the template");
    Restore();
    std::vector<unsigned long> calls;
    const DWORD code = Write(
        fresh_, [lie](const FaultControl& fault) { fault.SearchIgnores(lie); }, &calls);
    EXPECT_THAT(code, IsCode(ERROR_SUCCESS));
    ExpectInvariants(code);
    EXPECT_EQ(calls[7], older_.size()) << "one destroy per older certificate, no more";
    const std::vector<RawObject> after = RawListing();
    EXPECT_EQ(std::count(after.begin(), after.end(), archived), 1) << "the archived copy";
    EXPECT_EQ(std::count(after.begin(), after.end(), data), 1) << "the data object";
    EXPECT_EQ(strangers(after), before);
  }
}

// A create that answers CKR_OK and keeps nothing (SoftHSM2 on a full file
// system): the read-back finds the handle gone, and with no other writer's
// certificate in sight nothing older is destroyed, on a pair with none, one
// or two older certificates.
TEST_F(Replace, ACreateThatKeepsNothingDestroysNothing) {
  for (const int older : {0, 1, 2}) {
    SCOPED_TRACE(std::to_string(older) + " older certificates");
    older_.clear();
    Build(older);
    std::vector<unsigned long> calls;
    const DWORD code = Write(
        fresh_, [](const FaultControl& fault) { fault.CreateKeepsNothing(1); }, &calls);
    EXPECT_THAT(code, IsCode(ORDAVIK_E_NOT_KEPT));
    EXPECT_EQ(calls[7], 0u) << "no C_DestroyObject";
    ExpectInvariants(code);
    // Once the token keeps what it is given again, the write goes through.
    EXPECT_THAT(Write(fresh_, [](const FaultControl&) {}), IsCode(ERROR_SUCCESS));
    ExpectInvariants(ERROR_SUCCESS);
  }
}

// C_CreateObject names another object as the one it made: the read-back
// differs, and that object, whatever it is, is not the write's to destroy.
TEST_F(Replace, ACreateThatNamesAnotherObjectDestroysNothing) {
  Build(1);
  const struct {
    const char* what;
    CK_OBJECT_CLASS cls;
    bool ca;
  } rows[] = {{"the CA certificate", CKO_CERTIFICATE, true},
              {"the pair's public key", CKO_PUBLIC_KEY, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Restore();
    const DWORD code = Write(fresh_, [&](const FaultControl& fault) {
      fault.CreateAnswers(1, HandleOf(row.cls, row.ca ? ca_ : Bytes{}));
    });
    EXPECT_THAT(code, IsCode(ORDAVIK_E_NOT_KEPT));
    // As the module left it: the object it made beside everything that was.
    std::vector<Bytes> expected{ca_, older_[0], fresh_};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(CertificatesUnderId(), expected);
    EXPECT_EQ(PublicKeysUnderId(), 1u);
  }
}

// C_DestroyObject answers CKR_OK and leaves the older certificate there: the
// write's last look sees it and does not say "stored".
TEST_F(Replace, ADestroyThatSaysOkWithoutActingIsNotStored) {
  Build(2);
  for (const unsigned long nth : {1UL, 2UL}) {
    SCOPED_TRACE(nth);
    Restore();
    const DWORD code = Write(fresh_, [nth](const FaultControl& fault) {
      fault.FailCall("C_DestroyObject", nth, CKR_OK);
    });
    EXPECT_THAT(code, IsCode(NTE_EXISTS));
    ExpectInvariants(code);
    EXPECT_EQ(CertificatesUnderId().size(), 3u);  // ca, fresh, the older left
  }
}

// One read of any object answered CKR_OBJECT_HANDLE_INVALID while the object
// is there, at every read a write makes, with one older certificate sorting
// before the new one and one after: one wrong answer changes nothing.
TEST_F(Replace, OneSpuriousInvalidHandleChangesNothing) {
  Build(2);
  // An older one on each side of the new one, so that an older taken for a
  // rival would be outranked by, or outrank, the new one.
  while (!((older_[0] < fresh_) != (older_[1] < fresh_))) {
    older_[1] = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "older");
  }
  Restore();
  std::vector<unsigned long> calls;
  ASSERT_THAT(Write(
                  fresh_, [](const FaultControl&) {}, &calls),
              IsCode(ERROR_SUCCESS));
  const unsigned long reads = calls[2];
  ASSERT_GT(reads, 5u);
  for (unsigned long nth = 1; nth <= reads; ++nth) {
    SCOPED_TRACE("C_GetAttributeValue #" + std::to_string(nth));
    Restore();
    std::vector<unsigned long> counted;
    const DWORD code = Write(
        fresh_,
        [nth](const FaultControl& fault) {
          fault.FailCall("C_GetAttributeValue", nth, CKR_OBJECT_HANDLE_INVALID);
        },
        &counted);
    EXPECT_THAT(code, IsCode(ERROR_SUCCESS));
    ExpectInvariants(code);
    EXPECT_EQ(counted[7], older_.size()) << "one destroy per older certificate, no more";
  }
}

// ---- the write's log ----

TEST_F(Replace, TheLogNamesEachCallAndItsAnswerWithoutCertificateBytes) {
  Build(1);
  std::vector<std::string> lines;
  ordavik::crypt::SetLogSink(
      {[](ordavik::crypt::LogArea area) { return area == ordavik::crypt::LogArea::Write; },
       [&lines](ordavik::crypt::LogArea, std::string_view line) { lines.emplace_back(line); }});
  const DWORD stored = Write(fresh_, [](const FaultControl&) {});
  std::vector<std::string> storedLines = lines;
  lines.clear();
  Restore();
  const DWORD refused = Write(fresh_, [](const FaultControl& fault) {
    // A token that needs no login: read-only is then write protection.
    fault.TokenFlags(0, CKF_LOGIN_REQUIRED);
    fault.FailCall("C_CreateObject", 1, CKR_SESSION_READ_ONLY);
  });
  std::vector<std::string> refusedLines = lines;
  lines.clear();
  Restore();
  ordavik::crypt::SetPinPrompt(
      AnsweringPin([](const ordavik::crypt::PinRequest&) { return std::string("1234"); }));
  const DWORD loggedIn = Write(fresh_, [](const FaultControl& fault) { fault.RequireLogin(true); });
  ordavik::crypt::SetLogSink({});
  EXPECT_THAT(stored, IsCode(ERROR_SUCCESS));
  EXPECT_THAT(refused, IsCode(ERROR_WRITE_PROTECT));
  EXPECT_THAT(loggedIn, IsCode(ERROR_SUCCESS));

  const auto has = [](const std::vector<std::string>& log, const std::string& start,
                      const std::string& answer) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) {
      return l.rfind(start, 0) == 0 && l.find(") -> " + answer) != std::string::npos;
    });
  };
  for (const char* call : {"C_GetTokenInfo(", "C_OpenSession(", "C_GetAttributeValue(",
                           "C_FindObjects(", "C_CreateObject(", "C_DestroyObject("}) {
    EXPECT_TRUE(has(storedLines, call, "CKR_OK")) << call;
  }
  EXPECT_TRUE(has(refusedLines, "C_CreateObject(slot ", "CKR_SESSION_READ_ONLY"));
  EXPECT_FALSE(has(refusedLines, "C_DestroyObject(", ""));
  // The login is logged as a call like any other, and the PIN nowhere.
  EXPECT_TRUE(has(lines, "C_CreateObject(slot ", "CKR_USER_NOT_LOGGED_IN"));
  EXPECT_TRUE(has(lines, "C_Login(session ", "CKR_OK"));
  EXPECT_TRUE(has(lines, "C_Logout(session ", "CKR_OK"));
  for (const std::string& l : lines) EXPECT_EQ(l.find("1234"), std::string::npos) << l;

  // Nothing of the certificates: not their bytes, not their hex.
  static const char kHex[] = "0123456789abcdef";
  for (const Bytes* cert : {&fresh_, &older_[0]}) {
    const Bytes tail(cert->end() - 12, cert->end());  // part of the signature
    std::string hex, upper;
    for (std::uint8_t b : tail) {
      hex += {kHex[b >> 4], kHex[b & 15]};
    }
    for (char c : hex) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string raw(tail.begin(), tail.end());
    for (const std::vector<std::string>* log : {&storedLines, &refusedLines, &lines}) {
      for (const std::string& l : *log) {
        EXPECT_EQ(l.find(hex), std::string::npos) << l;
        EXPECT_EQ(l.find(upper), std::string::npos) << l;
        EXPECT_EQ(l.find(raw), std::string::npos) << l;
      }
    }
  }
}

// ---- writers at the same time, at every point of a write ----

// One write of the pair in this process. A writer may host another: that
// one's whole write runs at a chosen call of this one's (before it, or after
// the last), on the same thread, as the pass-through module's hook runs it;
// the hosted writer may host a third in turn.
struct Writer {
  Bytes cert;
  const Bytes* ca = nullptr;
  Writer* host = nullptr;
  Writer* hosted = nullptr;
  unsigned long hostAt = 0;  // 1 = this write's first call
  bool hostAfter = false;    // after that call rather than before it
  // What happened:
  DWORD code = 0x0BADC0DE;
  unsigned long start = 0, end = 0;  // the module's call count around the write
  bool ran = false;
  unsigned long hostedDone = 0;     // the call count once the hosted writer was done
  std::vector<Bytes> atReturn;      // the pair's certificates when the write returned
  std::vector<Bytes> beforeHosted;  // ... just before the hosted writer started
  std::vector<std::string> calls;   // the names of every call while it ran, hosted ones too
};

// The certificates of the pair's own key now on the token (the CA's left
// out), read without a login so that no session of a write is logged in.
std::vector<Bytes> PairCertificatesNow(const Bytes& ca) {
  std::vector<Bytes> out;
  for (const auto& o :
       ordavik::testkit::ReadTokenObjects(ordavik::testkit::SoftHsmModulePath(), kToken)) {
    if (o.cls == CKO_CERTIFICATE && o.id == kId && o.value != ca) out.push_back(o.value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void RunWriter(Writer& x);

void RunHosted(void* context) {
  Writer& x = *static_cast<Writer*>(context);
  x.host->beforeHosted = PairCertificatesNow(*x.ca);
  RunWriter(x);
  x.host->hostedDone = FaultControl().CallTotal();
}

void RunWriter(Writer& x) {
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, ContainerName(kToken, "p").c_str(), u"softhsm2",
                                   PROV_RSA_FULL, 0));
  ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
  const FaultControl fault;
  if (x.host == nullptr) fault.Reset();
  x.ran = true;
  x.start = fault.CallTotal();
  if (x.hosted != nullptr) {
    x.hosted->host = &x;
    fault.OnNthCall(x.hostAt, x.hostAfter, RunHosted, x.hosted);
  }
  x.code = CryptSetKeyParam(key, KP_CERTIFICATE, x.cert.data(), 0) ? ERROR_SUCCESS : GetLastError();
  x.end = fault.CallTotal();
  fault.OnNthCall(0, false, nullptr, nullptr);
  x.atReturn = PairCertificatesNow(*x.ca);
  for (unsigned long n = x.start + 1; n <= x.end; ++n) x.calls.push_back(fault.CallName(n));
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

bool IsLook(const std::string& call) {
  return call == "C_GetAttributeValue" || call.rfind("C_FindObjects", 0) == 0;
}

class Interleavings : public Replace {
 protected:
  // Writers whose certificates sort in the order given (0 = least).
  std::vector<Writer> Writers(const std::vector<int>& rank) {
    std::vector<Bytes> certs;
    for (std::size_t i = 0; i < rank.size(); ++i) {
      certs.push_back(TokenDir::IssueCertificate(built_.publicKeyInfo[0], "writer"));
    }
    std::sort(certs.begin(), certs.end());
    std::vector<Writer> writers(rank.size());
    for (std::size_t i = 0; i < rank.size(); ++i) {
      writers[i].cert = certs[static_cast<std::size_t>(rank[i])];
      writers[i].ca = &ca_;
    }
    return writers;
  }

  // Runs writers[0], which hosts the rest as they say, from the layout's
  // state; checks what must hold whatever the interleaving.
  void Trial(std::vector<Writer>& writers) {
    Restore();
    RunWriter(writers[0]);
    ++trials_;
    const std::vector<Bytes> left = PairCertificatesNow(ca_);
    EXPECT_EQ(Count(CertificatesUnderId(), ca_), 1u) << "the CA certificate is not the pair's";
    EXPECT_FALSE(left.empty()) << "the pair lost every certificate";
    if (left.size() > 1) ++twoLeft_;
    bool anyStored = false;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      const Writer& x = writers[i];
      SCOPED_TRACE("writer " + std::to_string(i));
      EXPECT_THAT(x.code, AnyOf(IsCode(ERROR_SUCCESS), IsCode(ERROR_OBJECT_NOT_FOUND)));
      if (x.code != ERROR_SUCCESS) continue;
      anyStored = true;
      // A writer hosting another after its own last look answers for the
      // token as that look saw it: what came after is a later write.
      bool lookedAfter = true;
      if (x.hosted != nullptr && x.hosted->ran) {
        lookedAfter = false;
        for (unsigned long n = x.hostedDone + 1; n <= x.end; ++n) {
          if (IsLook(x.calls[n - x.start - 1])) lookedAfter = true;
        }
      }
      const std::vector<Bytes>& seen = lookedAfter ? x.atReturn : x.beforeHosted;
      EXPECT_EQ(Count(seen, x.cert), 1u) << "\"stored\", yet its certificate was not there";
    }
    if (anyStored) {
      for (const Bytes& o : older_) {
        EXPECT_EQ(Count(left, o), 0u) << "an older certificate outlived a \"stored\"";
      }
    }
  }

  int trials_ = 0;
  int twoLeft_ = 0;
};

// Where a writer can host another: before each of its calls and after the
// last; with `phasesOnly`, before each search, create and destroy only.
std::vector<std::pair<unsigned long, bool>> Points(const Writer& solo, bool phasesOnly) {
  std::vector<std::pair<unsigned long, bool>> points;
  for (unsigned long k = 1; k <= solo.calls.size(); ++k) {
    const std::string& call = solo.calls[k - 1];
    if (!phasesOnly || call == "C_FindObjectsInit" || call == "C_CreateObject" ||
        call == "C_DestroyObject") {
      points.emplace_back(k, false);
    }
  }
  points.emplace_back(solo.calls.size(), true);
  return points;
}

std::string Where(const Writer& solo, std::pair<unsigned long, bool> point) {
  return std::string(point.second ? "after " : "before ") + solo.calls[point.first - 1] + " #" +
         std::to_string(point.first);
}

// A second writer's whole write at every point of a write, each writer's
// certificate the greater in turn, on a pair with no older certificate and
// with one.
class TwoInterleaved : public Interleavings, public ::testing::WithParamInterface<int> {};

TEST_P(TwoInterleaved, AtEveryPoint) {
  Build(GetParam());
  for (const std::vector<int>& rank : {std::vector<int>{0, 1}, std::vector<int>{1, 0}}) {
    const std::vector<Writer> cast = Writers(rank);
    std::vector<Writer> solo{cast[0]};
    Trial(solo);
    for (const auto& point : Points(solo[0], false)) {
      SCOPED_TRACE("first writer's certificate " + std::string(rank[0] ? "greater" : "lesser") +
                   ", second writer " + Where(solo[0], point));
      std::vector<Writer> w = cast;
      w[0].hosted = &w[1];
      std::tie(w[0].hostAt, w[0].hostAfter) = point;
      Trial(w);
    }
  }
  EXPECT_GT(trials_, 20);
  std::cout << trials_ << " trials, " << twoLeft_ << " left two certificates\n";
}

// Three writers, the third inside the second inside the first, at every
// phase of each (each search, create, destroy, and the end), with the first
// writer's certificate the greatest, the least and in the middle, on a pair
// with an older certificate.
TEST_F(Interleavings, ThreeWritersAtEveryPhase) {
  Build(1);
  for (const std::vector<int>& rank :
       {std::vector<int>{2, 1, 0}, std::vector<int>{0, 1, 2}, std::vector<int>{1, 2, 0}}) {
    const std::vector<Writer> cast = Writers(rank);
    std::vector<Writer> solo{cast[0]};
    Trial(solo);
    for (const auto& outer : Points(solo[0], true)) {
      // The second writer alone at that point first, to find its own phases.
      std::vector<Writer> two = cast;
      two.pop_back();
      two[0].hosted = &two[1];
      std::tie(two[0].hostAt, two[0].hostAfter) = outer;
      Trial(two);
      Writer second = two[1];
      second.calls.clear();
      for (unsigned long n = two[1].start + 1; n <= two[1].end; ++n) {
        second.calls.push_back(two[1].calls[n - two[1].start - 1]);
      }
      for (const auto& inner : Points(second, true)) {
        SCOPED_TRACE("ranks " + std::to_string(rank[0]) + std::to_string(rank[1]) +
                     std::to_string(rank[2]) + ", second writer " + Where(solo[0], outer) +
                     ", third " + Where(second, inner));
        std::vector<Writer> w = cast;
        w[0].hosted = &w[1];
        std::tie(w[0].hostAt, w[0].hostAfter) = outer;
        w[1].hosted = &w[2];
        std::tie(w[1].hostAt, w[1].hostAfter) = inner;
        Trial(w);
      }
    }
  }
  EXPECT_GT(trials_, 40);
  std::cout << trials_ << " trials, " << twoLeft_ << " left two certificates or more\n";
}

INSTANTIATE_TEST_SUITE_P(Older, TwoInterleaved, ::testing::Values(0, 1),
                         [](const auto& row) { return std::to_string(row.param); });

}  // namespace
}  // namespace ordavik::crypt_test
