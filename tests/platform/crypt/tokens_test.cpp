// SPDX-License-Identifier: Apache-2.0
// The PKCS#11 modules users hold, each running for real: SoftHSM2, NSS's
// softokn over a database certutil made, and tpm2-pkcs11 over a software TPM.
// One table of tokens drives one test: the pair is listed, its certificate is
// stored byte for byte under its CKA_ID (through the PIN prompt where the
// token asks for a login), a certificate for another key is refused with the
// token unchanged, and the crypt layer shuts down cleanly.
//
// opencryptoki's soft token is not among them: its library reaches its slot
// daemon only through /var/run/pkcsslotd.socket, and the daemon reads
// /etc/opencryptoki and keeps tokens in /var/lib/opencryptoki, all built in
// with no variable to move them, so it cannot run without changing the
// machine's own configuration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypt/pin_prompt.h"
#include "platform/crypt/testing.h"
#include "platform/crypt/wincrypt.h"
#include "platform/win32/codes.h"
#include "testkit/codes.h"
#include "testkit/faultmod.h"
#include "testkit/modules.h"
#include "testkit/program_run.h"
#include "testkit/scoped_env.h"
#include "testkit/token.h"
#include "testkit/tpm.h"
#include "tests/platform/crypt/calls.h"

using ordavik::testkit::DescribeCode;
using ordavik::testkit::IsCode;

namespace ordavik::crypt_test {
namespace {

using ordavik::testkit::Account;
using ordavik::testkit::ModuleRegistry;
using ordavik::testkit::NssDatabase;
using ordavik::testkit::ProgramRun;
using ordavik::testkit::ReadOptions;
using ordavik::testkit::TpmToken;

constexpr unsigned long kCkoCertificate = 1;
const std::string kUserPin = "1234";

// A token as a test sees it, whatever module holds it.
struct RealToken {
  virtual ~RealToken() = default;
  // The token's objects as anyone sees them without a login (public keys and
  // certificates).
  virtual std::vector<ObjectInfo> Objects() const = 0;
  // What the module's own tool lists of the token's certificates, where it
  // has one that names them; nullopt otherwise.
  virtual std::optional<std::string> ToolListing() const { return std::nullopt; }
  // Runs one of the project's programs (argv[0] its path) as a user would on
  // a machine whose p11-kit configuration registers this token's module; by
  // default this process's module list is the configuration.
  virtual ProgramRun RunProgram(const std::vector<std::string>& argv) const {
    return ordavik::testkit::RunDetached(argv);
  }

  std::u16string provider;
  std::string tokenLabel;
  std::vector<PairLayout> pairs;  // an empty id: the pair's CKA_ID is its container's name
  std::vector<Bytes> publicKeyInfo;
  std::string userPin;
  int promptsPerWrite = 0;  // the PIN prompts a write takes on this token
};

// SoftHSM2 in a token folder of its own.
struct SoftHsm : RealToken {
  SoftHsm() {
    provider = u"softhsm2";
    tokenLabel = "SoftHSM token";
    userPin = kUserPin;
    pairs = {Pair("soft rsa", {0x51}, KeyClass::Exchange, false, KeyAlg::Rsa2048),
             Pair("soft ec", {0x52}, KeyClass::Signature, false, KeyAlg::EcP256)};
    publicKeyInfo = dir.AddToken({tokenLabel, pairs, userPin}).publicKeyInfo;
  }
  std::vector<ObjectInfo> Objects() const override {
    return ordavik::testkit::ReadTokenObjects(ordavik::testkit::SoftHsmModulePath(), tokenLabel);
  }
  TokenDir dir;
};

// NSS's softokn over a database with a password, registered as Firefox's
// profile would be; certutil's pairs carry no label.
struct Nss : RealToken {
  Nss() {
    provider = u"nss";
    tokenLabel = NssDatabase::kTokenLabel;
    userPin = "ordavik-nss";
    for (const KeyAlg alg : {KeyAlg::Rsa2048, KeyAlg::EcP256}) {
      pairs.push_back(Pair("", {}, KeyClass::Exchange, false, alg));
      publicKeyInfo.push_back(db.GenerateKeyPair(alg));
    }
    registry.Add("nss", db.ModuleOptions());
  }
  std::vector<ObjectInfo> Objects() const override {
    return ordavik::testkit::ReadRegisteredTokenObjects("nss", tokenLabel);
  }
  std::optional<std::string> ToolListing() const override { return db.ListCertificates(); }
  // The softokn registered as a user registers it, in their own p11-kit
  // configuration, and the only module there. p11-kit reads no user's files
  // for root, so when the test is root the program runs as an account with
  // no rights of its own, to which the database and the home are handed.
  ProgramRun RunProgram(const std::vector<std::string>& argv) const override {
    const std::filesystem::path config = home.path / ".config" / "pkcs11";
    std::filesystem::create_directories(config / "modules");
    std::ofstream(config / "pkcs11.conf") << "user-config: only\n";
    std::ofstream module(config / "modules" / "nss.module");
    for (const std::string& option : db.ModuleOptions()) module << option << "\n";
    module.close();
    const std::optional<Account> account = ordavik::testkit::UnprivilegedAccount();
    if (account) {
      for (const std::filesystem::path& top : {home.path, db.folder()}) HandTo(top, *account);
    }
    // NSS keeps allocations of its own past C_Finalize, and once p11-kit has
    // unloaded the softokn a leak checker cannot name the library they came
    // from, so it cannot be told to ignore them: this run alone checks no
    // leaks (the SoftHSM2 and TPM runs of the same program still do).
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string noLeakCheck =
        (sanitizer != nullptr && *sanitizer != '\0' ? std::string(sanitizer) + ":" : "") +
        "detect_leaks=0";
    return ordavik::testkit::RunDetached(argv,
                                         {{"HOME", home.path.string()},
                                          {"XDG_CONFIG_HOME", ""},
                                          {"P11_KIT_NO_USER_CONFIG", ""},
                                          {"ASAN_OPTIONS", noLeakCheck}},
                                         account);
  }
  static void HandTo(const std::filesystem::path& top, const Account& account) {
    const auto give = [&](const std::filesystem::path& path) {
      if (lchown(path.c_str(), account.uid, account.gid) != 0) {
        throw std::runtime_error("cannot hand " + path.string() + " to the test's account");
      }
    };
    give(top);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) give(entry.path());
  }
  NssDatabase db{"ordavik-nss"};
  ModuleRegistry registry;
  struct Home {
    Home() {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "ordavik-nss-home-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
      path = pattern;
    }
    ~Home() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
  } home;
};

// tpm2-pkcs11 over swtpm; it takes a certificate only after a login.
struct Tpm : RealToken {
  static TokenLayout Layout() {
    return {"TPM token",
            {Pair("tpm rsa", {0x61}, KeyClass::Exchange, false, KeyAlg::Rsa2048),
             Pair("tpm ec", {0x62}, KeyClass::Signature, false, KeyAlg::EcP256)},
            kUserPin};
  }
  Tpm() : tpm(Layout()) {
    provider = u"tpm2";
    tokenLabel = Layout().label;
    pairs = Layout().pairs;
    publicKeyInfo = tpm.built().publicKeyInfo;
    userPin = kUserPin;
    promptsPerWrite = 1;
  }
  std::vector<ObjectInfo> Objects() const override {
    return ordavik::testkit::ReadTokenObjects(ordavik::testkit::TpmModulePath(), tokenLabel);
  }
  TpmToken tpm;
  ScopedEnv modules{"ORDAVIK_PKCS11_MODULES", "tpm2=" + ordavik::testkit::TpmModulePath()};
};

struct TokenCase {
  const char* name;
  std::function<std::unique_ptr<RealToken>()> make;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

std::string Hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const std::uint8_t b : bytes) out += {kDigits[b >> 4], kDigits[b & 0x0F]};
  return out;
}

bool Same(const std::vector<ObjectInfo>& a, const std::vector<ObjectInfo>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.cls == y.cls && x.id == y.id && x.label == y.label && x.value == y.value &&
           x.isPrivate == y.isPrivate && x.hasId == y.hasId && x.keyType == y.keyType;
  });
}

// Where the layer lists a key pair: its container and key specification.
struct Where {
  std::string container;
  DWORD keySpec = 0;
};

// The container pair whose exported public key is `cert`'s, as the program
// matches them.
Where FindPair(const std::u16string& provider, const std::vector<std::string>& names,
               const Bytes& cert) {
  Where found;
  PCCERT_CONTEXT context =
      CertCreateCertificateContext(X509_ASN_ENCODING, cert.data(), static_cast<DWORD>(cert.size()));
  if (context == nullptr) {
    ADD_FAILURE() << "certificate: " << DescribeCode(GetLastError());
    return found;
  }
  for (const std::string& name : names) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, Wide(name).c_str(), provider.c_str(), PROV_RSA_FULL, 0)) {
      ADD_FAILURE() << "open " << name << ": " << DescribeCode(GetLastError());
      continue;
    }
    for (const DWORD keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
      DWORD bytes = 0;
      if (!CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING, nullptr, &bytes)) continue;
      std::vector<BYTE> block(bytes);
      auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
      EXPECT_TRUE(CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING, info, &bytes));
      if (CertComparePublicKeyInfo(X509_ASN_ENCODING, info,
                                   &context->pCertInfo->SubjectPublicKeyInfo)) {
        EXPECT_TRUE(found.container.empty()) << "the key is in two places";
        found = {name, keySpec};
      }
    }
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
  }
  EXPECT_TRUE(CertFreeCertificateContext(context));
  return found;
}

DWORD Write(const std::u16string& provider, const Where& where, const Bytes& cert) {
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  if (!CryptAcquireContextW(&prov, Wide(where.container).c_str(), provider.c_str(), PROV_RSA_FULL,
                            0)) {
    return GetLastError();
  }
  DWORD code = kOk;
  if (!CryptGetUserKey(prov, where.keySpec, &key)) {
    code = GetLastError();
  } else {
    if (!CryptSetKeyParam(key, KP_CERTIFICATE, cert.data(), 0)) code = GetLastError();
    EXPECT_TRUE(CryptDestroyKey(key));
  }
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  return code;
}

class RealTokens : public CryptLayerTest, public ::testing::WithParamInterface<TokenCase> {
 protected:
  void TearDown() override {
    ordavik::crypt::SetPinPrompt(nullptr);
    CryptLayerTest::TearDown();
  }
};

TEST_P(RealTokens, ListStoreRefuseAndExit) {
  const std::unique_ptr<RealToken> token = GetParam().make();
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
  int prompts = 0;
  ordavik::crypt::SetPinPrompt(AnsweringPin([&](const ordavik::crypt::PinRequest& request) {
    ++prompts;
    EXPECT_EQ(request.tokenLabel, token->tokenLabel);
    return std::optional<std::string>(token->userPin);
  }));

  const std::vector<std::string> names = Containers(token->provider);
  const std::string prefix = "\\\\.\\" + token->tokenLabel + "\\";
  for (std::size_t i = 0; i < token->pairs.size(); ++i) {
    const PairLayout& pair = token->pairs[i];
    SCOPED_TRACE("pair " + std::to_string(i));
    const std::string subject = "pair " + std::to_string(i);
    const Bytes cert = TokenDir::IssueCertificate(token->publicKeyInfo[i], subject);
    const Where where = FindPair(token->provider, names, cert);
    ASSERT_FALSE(where.container.empty()) << "the pair is not listed";
    ASSERT_EQ(where.container.rfind(prefix, 0), 0u) << where.container;
    const std::string idHex =
        pair.id.empty() ? where.container.substr(prefix.size()) : Hex(pair.id);

    // Another key's certificate changes nothing, and asks for nothing.
    const std::vector<ObjectInfo> before = token->Objects();
    prompts = 0;
    EXPECT_THAT(Write(token->provider, where, TokenDir::ForeignCertificate(pair.alg)),
                IsCode(NTE_BAD_PUBLIC_KEY));
    EXPECT_EQ(prompts, 0);
    EXPECT_TRUE(Same(token->Objects(), before)) << "a refused write changed the token";

    // Writes `der` (whose subject's common name is `name`) and checks that
    // the token then holds what it held before plus `der`, once, public,
    // under the pair's CKA_ID and labelled so the module's tools name it.
    const auto storeAndCheck = [&](const Bytes& der, const std::string& name) {
      prompts = 0;
      EXPECT_THAT(Write(token->provider, where, der), IsCode(kOk)) << DescribeCode(GetLastError());
      EXPECT_EQ(prompts, token->promptsPerWrite);
      std::vector<ObjectInfo> after = token->Objects();
      const auto isNew = [&der](const ObjectInfo& o) {
        return o.cls == kCkoCertificate && o.value == der;
      };
      ASSERT_EQ(std::count_if(after.begin(), after.end(), isNew), 1)
          << "the certificate is not on the token exactly once";
      const ObjectInfo stored = *std::find_if(after.begin(), after.end(), isNew);
      after.erase(std::find_if(after.begin(), after.end(), isNew));
      EXPECT_EQ(Hex(stored.id), idHex);
      EXPECT_FALSE(stored.isPrivate);
      EXPECT_EQ(stored.label, pair.label.empty() ? name : pair.label);
      EXPECT_TRUE(Same(after, before)) << "the write changed more than the certificate";
      if (const auto listing = token->ToolListing()) {
        EXPECT_NE(listing->find(stored.label), std::string::npos) << *listing;
        EXPECT_EQ(listing->find("(NULL)"), std::string::npos) << *listing;
      }
    };
    storeAndCheck(cert, subject);
    // A renewed certificate takes the older one's place: the module destroys
    // objects as well as it makes them.
    storeAndCheck(TokenDir::IssueCertificate(token->publicKeyInfo[i], subject + " renewed"),
                  subject + " renewed");
  }
  ordavik::crypt::SetPinPrompt(nullptr);
  EXPECT_EQ(ordavik::crypt::LiveHandleCount(), 0u);
  // The modules are finalised and unloaded while the token is still there.
  EXPECT_TRUE(ordavik::crypt::ResetCryptLayer());
}

// ordavik-cert on the same token, as a renewal script would use it: the
// pair found by the certificate's key, the PIN from a file where the token
// wants one, another key's certificate refused, a renewal refused without
// --replace and made with it; the token read back after each step.
class CommandLineOnRealTokens : public RealTokens {};

TEST_P(CommandLineOnRealTokens, WritesAndRenews) {
  const std::unique_ptr<RealToken> token = GetParam().make();
  // Files of the test's own (a TokenDir would point the process at its
  // tokens instead of this one's).
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ordavik-cert-files-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto put = [&](const std::string& name, const Bytes& bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return (dir / name).string();
  };
  const std::string pin = put("user.pin", Bytes(token->userPin.begin(), token->userPin.end()));
  const auto cert = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{ORDAVIK_CERT_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return token->RunProgram(argv);
  };
  const auto underId = [&](const Bytes& value) {
    std::size_t n = 0;
    for (const ObjectInfo& o : token->Objects()) n += o.cls == kCkoCertificate && o.value == value;
    return n;
  };
  for (std::size_t i = 0; i < token->pairs.size(); ++i) {
    SCOPED_TRACE("pair " + std::to_string(i));
    const Bytes first =
        TokenDir::IssueCertificate(token->publicKeyInfo[i], "cli " + std::to_string(i));
    const Bytes renewed =
        TokenDir::IssueCertificate(token->publicKeyInfo[i], "cli renewed " + std::to_string(i));
    const std::vector<ObjectInfo> before = token->Objects();
    const auto refused =
        cert({"write", put("other.cer", TokenDir::ForeignCertificate(token->pairs[i].alg))});
    EXPECT_EQ(refused.status, 3) << refused.err;
    EXPECT_TRUE(Same(token->Objects(), before)) << "a refused write changed the token";

    const std::string firstFile = put("first.cer", first);
    const auto stored = cert({"write", firstFile, "--pin-source", pin});
    EXPECT_EQ(stored.status, 0) << stored.err;
    // The module the program found itself, and the token it wrote to.
    EXPECT_NE(stored.out.find("on " + std::string(token->provider.begin(), token->provider.end())),
              std::string::npos)
        << stored.out;
    EXPECT_NE(stored.out.find(token->tokenLabel), std::string::npos) << stored.out;
    EXPECT_EQ(underId(first), 1u);

    const std::string renewedFile = put("renewed.cer", renewed);
    EXPECT_EQ(cert({"write", renewedFile, "--pin-source", pin}).status, 4);
    const auto replaced = cert({"write", renewedFile, "--replace", "--pin-source", pin});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(underId(renewed), 1u);
    EXPECT_EQ(underId(first), 0u) << "the older certificate is still there";
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Modules, RealTokens,
    ::testing::Values(TokenCase{"SoftHsm2", [] { return std::make_unique<SoftHsm>(); }},
                      TokenCase{"NssSoftokn", [] { return std::make_unique<Nss>(); }},
                      TokenCase{"Tpm2", [] { return std::make_unique<Tpm>(); }}),
    [](const auto& row) { return std::string(row.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Modules, CommandLineOnRealTokens,
    ::testing::Values(TokenCase{"SoftHsm2", [] { return std::make_unique<SoftHsm>(); }},
                      TokenCase{"NssSoftokn", [] { return std::make_unique<Nss>(); }},
                      TokenCase{"Tpm2", [] { return std::make_unique<Tpm>(); }}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace ordavik::crypt_test
