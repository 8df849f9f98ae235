// Replacing a key pair's certificate on a real SoftHSM2 token, judged by
// what the token holds afterwards: a write that fails at any step, before or
// after the token did the work, another writer at the same time, and objects
// that share the pair's CKA_ID without being its own.
#define CK_DISABLE_TRUE_FALSE 1
#include <p11-kit/pkcs11.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypt/pin_prompt.h"
#include "platform/crypt/testing.h"
#include "platform/crypt/wincrypt.h"
#include "platform/win32/codes.h"
#include "testkit/faultmod.h"
#include "testkit/token.h"
#include "tests/platform/crypt/calls.h"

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
  void Build(int older, PairSpec pair = {"p", kId, KeyClass::Exchange, KeyAlg::EcP256}) {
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
        << std::hex << GetLastError();
    EXPECT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key)) << std::hex << GetLastError();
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
  ASSERT_EQ(Write(
                fresh_, [](const FaultControl&) {}, &calls),
            ERROR_SUCCESS);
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
        EXPECT_TRUE(code == ERROR_SUCCESS || code == ERROR_IO_DEVICE || code == NTE_EXISTS)
            << std::hex << code;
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
      {CKR_GENERAL_ERROR, NTE_FAIL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rv);
    Restore();
    const DWORD code = Write(fresh_, [&](const FaultControl& fault) {
      fault.FailCall("C_CreateObject", 1, row.rv);
      // Read-only says write-protected from a token that needs no login; from
      // one that does, it asks for the login first (StoreFault's cases).
      if (row.rv == CKR_SESSION_READ_ONLY) fault.TokenFlags(0, CKF_LOGIN_REQUIRED);
    });
    EXPECT_EQ(code, row.code) << std::hex << code;
    ExpectInvariants(code);
  }
}

TEST_F(Replace, ADestroyThatHappenedButFailedStillStores) {
  Build(2);
  // Both older objects go, each answered with a device error.
  const DWORD code = Write(fresh_, [](const FaultControl& fault) {
    fault.FailAfter("C_DestroyObject", 1, CKR_DEVICE_ERROR);
  });
  EXPECT_EQ(code, ERROR_SUCCESS);
  ExpectInvariants(code);
}

TEST_F(Replace, TheSecondOlderRefusingKeepsTheNewOneAndSaysSo) {
  Build(2);
  const DWORD code = Write(fresh_, [](const FaultControl& fault) {
    fault.FailCall("C_DestroyObject", 2, CKR_DEVICE_ERROR, true);
  });
  EXPECT_EQ(code, NTE_EXISTS);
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
  EXPECT_EQ(code, ERROR_IO_DEVICE);
  std::vector<Bytes> expected{ca_, fresh_, older_[0]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(CertificatesUnderId(), expected);
}

TEST_F(Replace, ARollbackThatNeedsALoginKeepsTheOlderAndSaysSo) {
  Build(1);
  int asked = 0;
  ordavik::crypt::SetPinPrompt([&](const ordavik::crypt::PinRequest&) {
    ++asked;
    return std::optional<std::string>();  // cancelled
  });
  // The token lets anyone create but wants a login to destroy.
  const DWORD code = Write(fresh_, [](const FaultControl& fault) {
    fault.FailCall("C_DestroyObject", 1, CKR_USER_NOT_LOGGED_IN, true);
  });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(code, NTE_EXISTS);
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
  EXPECT_EQ(GetLastError(), SCARD_E_NO_SUCH_CERTIFICATE);
  // Storing the CA certificate on the pair is refused: its key is another.
  SetLastError(kUntouched);
  EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, ca_.data(), 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_PUBLIC_KEY);
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  EXPECT_EQ(CertificatesUnderId(), std::vector<Bytes>{ca_});
}

TEST_F(Replace, APrivateCertificateOfThePairCountsOnceLoggedIn) {
  Build(0);
  const Bytes hidden = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "hidden");
  ordavik::testkit::AddObject(kToken, {ExtraObject::Kind::Certificate, kId, "p", hidden, true});
  ordavik::crypt::SetPinPrompt(
      [](const ordavik::crypt::PinRequest&) { return std::optional<std::string>("1234"); });
  const DWORD code = Write(fresh_, [](const FaultControl& fault) { fault.RequireLogin(true); });
  EXPECT_EQ(code, ERROR_SUCCESS);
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
  PairSpec pair;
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
  EXPECT_EQ(exported ? ERROR_SUCCESS : GetLastError(), c.exportCode);
  ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
  // The stray key's certificate does not make the pair certified.
  EXPECT_FALSE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
  EXPECT_EQ(GetLastError(), SCARD_E_NO_SUCH_CERTIFICATE);
  for (const auto& [cert, code] : {std::pair{strayCert, c.strayCode}, {ownCert, c.ownCode}}) {
    SetLastError(kUntouched);
    const BOOL stored = CryptSetKeyParam(key, KP_CERTIFICATE, cert.data(), 0);
    EXPECT_EQ(stored ? ERROR_SUCCESS : GetLastError(), code);
  }
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));

  std::vector<Bytes> expected{strayCert};
  if (c.ownCode == ERROR_SUCCESS) expected.push_back(ownCert);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(CertificatesUnderId(), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, StrayPublicKey,
                         ::testing::Values(
                             // Only public key objects are visible, and they disagree.
                             KeyCase{"unsettled",
                                     {"p", kId, KeyClass::Exchange, KeyAlg::EcP256},
                                     NTE_BAD_KEYSET,
                                     NTE_BAD_KEYSET,
                                     NTE_BAD_KEYSET},
                             // The private key shows its own modulus and settles it.
                             KeyCase{
                                 "settled_by_the_private_key",
                                 {"p", kId, KeyClass::Exchange, KeyAlg::Rsa1024, false, true, true},
                                 ERROR_SUCCESS,
                                 NTE_BAD_PUBLIC_KEY,
                                 ERROR_SUCCESS}),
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
    EXPECT_EQ(other.code, ERROR_SUCCESS) << std::hex << other.code;
  }

  std::vector<Bytes> certs = CertificatesUnderId();
  ASSERT_EQ(Count(certs, ca_), 1u);
  certs.erase(std::find(certs.begin(), certs.end(), ca_));
  ASSERT_EQ(certs.size(), 1u) << "the pair must keep exactly one certificate";
  EXPECT_TRUE(certs[0] == mine || certs[0] == theirs);
  // This write says "stored" exactly when its certificate is the one left.
  EXPECT_EQ(code == ERROR_SUCCESS, certs[0] == mine) << std::hex << code;
  if (code != ERROR_SUCCESS) {
    EXPECT_EQ(code, ERROR_OBJECT_NOT_FOUND);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TwoWriters,
    ::testing::Values(Interleaving{"before_the_first_search", "C_FindObjectsInit", 1, false, true},
                      Interleaving{"before_creating_lesser", "C_CreateObject", 1, false, false},
                      Interleaving{"before_creating_greater", "C_CreateObject", 1, true, false},
                      Interleaving{"before_the_second_search", "C_FindObjectsInit", 2, true, true},
                      Interleaving{"before_destroying_the_older", "C_DestroyObject", 1, false,
                                   true}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace ordavik::crypt_test
