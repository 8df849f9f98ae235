// SPDX-License-Identifier: Apache-2.0
// Providers as users have them: p11-kit's registry with its configuration, a
// SoftHSM2 token forwarded by `p11-kit server`, NSS's softokn over a database
// certutil made, modules that do not start, repeated and non-UTF-8 names, and
// one token failing among others.
// p11-kit's header without its TRUE and FALSE, which the Win32 types define.
#define CK_DISABLE_TRUE_FALSE 1
#include <p11-kit/pkcs11.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypt/testing.h"
#include "platform/crypt/wincrypt.h"
#include "platform/win32/codes.h"
#include "testkit/ckr.h"
#include "testkit/codes.h"
#include "testkit/faultmod.h"
#include "testkit/modules.h"
#include "testkit/scoped_env.h"
#include "testkit/token.h"
#include "tests/platform/crypt/calls.h"

using ordavik::testkit::DescribeCode;
using ordavik::testkit::IsCode;

namespace ordavik::crypt_test {
namespace {

using ordavik::testkit::ModuleRegistry;
using ordavik::testkit::NssDatabase;
using ordavik::testkit::P11KitServer;

constexpr unsigned long kCkoCertificate = 1;

std::vector<std::string> Prefixed(const std::string& token,
                                  const std::vector<std::string>& labels) {
  std::vector<std::string> names;
  for (const std::string& label : labels) names.push_back("\\\\.\\" + token + "\\" + label);
  return names;
}

std::string HexId(const Bytes& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const std::uint8_t b : id) out += {kDigits[b >> 4], kDigits[b & 0x0F]};
  return out;
}

// The key specification of the container's only pair, 0 when it has none or two.
DWORD KeySpecOf(const std::u16string& provider, const std::string& container) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, Wide(container).c_str(), provider.c_str(), PROV_RSA_FULL, 0)) {
    ADD_FAILURE() << "open " << container << ": " << DescribeCode(GetLastError());
    return 0;
  }
  std::vector<DWORD> found;
  for (const DWORD keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    HCRYPTKEY key = 0;
    if (CryptGetUserKey(prov, keySpec, &key)) {
      found.push_back(keySpec);
      EXPECT_TRUE(CryptDestroyKey(key));
    }
  }
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  return found.size() == 1 ? found[0] : 0;
}

// The pair's public key bits as the layer exports them, empty when it has none.
Bytes PublicKey(const std::u16string& provider, const std::string& container, DWORD keySpec) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, Wide(container).c_str(), provider.c_str(), PROV_RSA_FULL, 0)) {
    ADD_FAILURE() << "open " << container << ": " << DescribeCode(GetLastError());
    return {};
  }
  Bytes spki;
  DWORD bytes = 0;
  if (CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING, nullptr, &bytes)) {
    std::vector<BYTE> block(bytes);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
    if (CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING, info, &bytes)) {
      // Only the key bits are compared below; they are the end of the DER.
      spki.assign(info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData);
    }
  }
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  return spki;
}

std::vector<ObjectInfo> CertificatesIn(const std::vector<ObjectInfo>& objects) {
  std::vector<ObjectInfo> certs;
  for (const ObjectInfo& o : objects) {
    if (o.cls == kCkoCertificate) certs.push_back(o);
  }
  return certs;
}

class SoftHsmProviders : public CryptLayerTest {
 protected:
  TokenDir tokens_;
};

// ---- the registry ---------------------------------------------------------------

// What p11-kit's configuration registers, as p11-kit loads and orders it: the
// trust-policy module and the modules not meant for this program are left
// out, one whose file is gone and one that will not start stay listed.
TEST_F(SoftHsmProviders, RegistryAsP11KitHasIt) {
  tokens_.AddToken({"Local", {Pair("k", {1})}});
  ModuleRegistry registry;
  const std::string softhsm = ordavik::testkit::SoftHsmModulePath();
  registry.Add("softhsm2", {"module: " + softhsm});
  registry.Add("p11-kit-trust", {"module: p11-kit-trust.so", "trust-policy: yes"});
  registry.Add("gone", {"module: /nonexistent/libgone-pkcs11.so"});
  // Higher priority first, whatever its name.
  registry.Add("zz-refuses", {"module: " + ordavik::testkit::FaultModulePath(), "priority: 5"});
  // Files that would not load either, so that were they taken for this
  // program they would show as failed modules.
  registry.Add("elsewhere",
               {"module: /nonexistent/libelsewhere.so", "enable-in: some-other-program"});
  registry.Add("not-here", {"module: /nonexistent/libnothere.so",
                            std::string("disable-in: ") + program_invocation_short_name});
  registry.Add("no-module", {"priority: 9"});
  ScopedEnv faults("ORDAVIK_FAULT_PLAN", "C_Initialize:1:0x30");

  EXPECT_EQ(Providers(), (std::vector<std::u16string>{u"zz-refuses", u"gone", u"softhsm2"}));
  // Listing the providers starts none of them; the first opening starts the
  // module, once.
  FaultControl fault;
  fault.Reset();
  EXPECT_THAT(OpenCode(u"zz-refuses"), IsCode(ORDAVIK_E_START_DEVICE_ERROR));
  EXPECT_THAT(OpenCode(u"zz-refuses"), IsCode(ORDAVIK_E_START_DEVICE_ERROR));
  EXPECT_EQ(fault.CallCount("C_Initialize"), 1u);
  EXPECT_THAT(OpenCode(u"gone"), IsCode(NTE_PROVIDER_DLL_FAIL));
  EXPECT_EQ(Containers(u"softhsm2"), Prefixed("Local", {"k"}));
  for (const char16_t* absent : {u"p11-kit-trust", u"elsewhere", u"not-here", u"no-module"}) {
    EXPECT_THAT(OpenCode(absent), IsCode(NTE_KEYSET_NOT_DEF));
  }
}

// ---- names ------------------------------------------------------------------------------

struct NamesCase {
  const char* what;
  std::function<std::string(const std::string& softhsm)> modules;
  std::vector<std::u16string> names;  // as enumerated
  std::u16string opens;               // the one name that reaches SoftHSM2
};

void PrintTo(const NamesCase& c, std::ostream* out) { *out << c.what; }

class NamesTest : public SoftHsmProviders, public ::testing::WithParamInterface<NamesCase> {};

// Every name is listed once and opens its own module, in the form listed.
TEST_P(NamesTest, AreUniqueAndOpenTheirOwnModule) {
  tokens_.AddToken({"Tok", {Pair("k", {1})}});
  const NamesCase& c = GetParam();
  ScopedEnv modules("ORDAVIK_PKCS11_MODULES", c.modules(ordavik::testkit::SoftHsmModulePath()));
  ASSERT_EQ(Providers(), c.names);
  for (const std::u16string& name : c.names) {
    const bool softhsm = name == c.opens;
    EXPECT_THAT(OpenCode(name), IsCode(softhsm ? kOk : NTE_PROVIDER_DLL_FAIL));
    if (softhsm) {
      EXPECT_EQ(Containers(name), Prefixed("Tok", {"k"}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Providers, NamesTest,
    ::testing::Values(NamesCase{"Repeated",
                                [](const std::string& s) {
                                  return "tok=/nonexistent/a.so;tok=" + s;
                                },
                                {u"tok", u"tok (2)"},
                                u"tok (2)"},
                      NamesCase{"RepeatedThriceBesideALiteralSuffix",
                                [](const std::string& s) {
                                  return "tok=" + s +
                                         ";tok (2)=/nonexistent/a.so;tok=/nonexistent/b.so";
                                },
                                {u"tok", u"tok (2)", u"tok (3)"},
                                u"tok"},
                      NamesCase{"NotUtf8",
                                [](const std::string& s) {
                                  return "\xFF"
                                         "card=" +
                                         s;
                                },
                                {u"\uFFFDcard"},
                                u"\uFFFDcard"},
                      NamesCase{"TwoThatSanitiseAlike",
                                [](const std::string& s) {
                                  return "\xFE"
                                         "card=/nonexistent/a.so;\xFF"
                                         "card=" +
                                         s;
                                },
                                {u"\uFFFDcard", u"\uFFFDcard (2)"},
                                u"\uFFFDcard (2)"}),
    [](const auto& param) { return std::string(param.param.what); });

// ---- one token failing among others ---------------------------------------------------

class TokenFaultTest : public CryptLayerTest {
 protected:
  TokenDir tokens_{TokenDir::Module::FaultModule};
};

// A token whose reading fails is left out of that listing; the module's
// other tokens' containers all come first, and the walk then ends in the
// failed token's code instead of ERROR_NO_MORE_ITEMS (the first failed
// token's, when two fail). The next listing sees the token again.
TEST_F(TokenFaultTest, OneFailingTokenHidesNoOther) {
  tokens_.AddToken({"A", {Pair("a1", {1}), Pair("a2", {2})}});
  tokens_.AddToken({"B", {Pair("b1", {1})}});
  DWORD end = 0;
  const std::vector<std::string> all = Containers(u"softhsm2", &end);
  ASSERT_THAT(end, IsCode(ERROR_NO_MORE_ITEMS));
  ASSERT_EQ(all.size(), 3u);
  // Containers come in slot order: the first token read is the one whose
  // calls come first.
  const bool aFirst = all.front().rfind("\\\\.\\A\\", 0) == 0;
  const std::vector<std::string> a = Prefixed("A", {"a1", "a2"});
  const std::vector<std::string> b = Prefixed("B", {"b1"});
  const std::vector<std::string>& first = aFirst ? a : b;
  const std::vector<std::string>& second = aFirst ? b : a;

  FaultControl fault;
  struct Fault {
    const char* function;
    unsigned long nth;
    unsigned long rv;
  };
  struct Case {
    std::vector<Fault> faults;
    const std::vector<std::string>& listed;
    DWORD code;
  };
  const std::vector<std::string> none;
  const Case cases[] = {
      // As for a deleted SoftHSM2 token.
      {.faults = {{.function = "C_GetTokenInfo", .nth = 1, .rv = CKR_GENERAL_ERROR}},
       .listed = second,
       .code = NTE_FAIL},
      {.faults = {{.function = "C_GetTokenInfo", .nth = 1, .rv = CKR_TOKEN_NOT_PRESENT}},
       .listed = second,
       .code = SCARD_W_REMOVED_CARD},
      {.faults = {{.function = "C_OpenSession", .nth = 1, .rv = CKR_DEVICE_ERROR}},
       .listed = second,
       .code = ERROR_IO_DEVICE},
      {.faults = {{.function = "C_OpenSession", .nth = 2, .rv = CKR_DEVICE_ERROR}},
       .listed = first,
       .code = ERROR_IO_DEVICE},
      {.faults = {{.function = "C_FindObjectsInit", .nth = 1, .rv = CKR_GENERAL_ERROR}},
       .listed = second,
       .code = NTE_FAIL},
      {.faults = {{.function = "C_FindObjectsInit", .nth = 2, .rv = CKR_DEVICE_REMOVED}},
       .listed = first,
       .code = SCARD_W_REMOVED_CARD},
      {.faults = {{.function = "C_FindObjects", .nth = 1, .rv = CKR_DEVICE_REMOVED}},
       .listed = second,
       .code = SCARD_W_REMOVED_CARD},
      {.faults = {{.function = "C_GetAttributeValue", .nth = 1, .rv = CKR_HOST_MEMORY}},
       .listed = second,
       .code = NTE_NO_MEMORY},
      // Both fail: the first token's session, then the second one's search
      // (the first search made), and the other way round.
      {.faults = {{.function = "C_OpenSession", .nth = 1, .rv = CKR_DEVICE_ERROR},
                  {.function = "C_FindObjectsInit", .nth = 1, .rv = CKR_DEVICE_REMOVED}},
       .listed = none,
       .code = ERROR_IO_DEVICE},
      {.faults = {{.function = "C_FindObjectsInit", .nth = 1, .rv = CKR_DEVICE_REMOVED},
                  {.function = "C_OpenSession", .nth = 2, .rv = CKR_DEVICE_ERROR}},
       .listed = none,
       .code = SCARD_W_REMOVED_CARD},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const Fault& f : c.faults) {
      what += std::string(f.function) + "#" + std::to_string(f.nth) + " " +
              ordavik::testkit::CkrName(f.rv) + "; ";
    }
    SCOPED_TRACE(what);
    fault.Reset();
    for (const Fault& f : c.faults) fault.FailCall(f.function, f.nth, f.rv);
    end = 0;
    EXPECT_EQ(Containers(u"softhsm2", &end), c.listed);
    EXPECT_THAT(end, IsCode(c.code));
    // The fault was one call: the token is back in the next listing.
    end = 0;
    EXPECT_EQ(Containers(u"softhsm2", &end), all);
    EXPECT_THAT(end, IsCode(ERROR_NO_MORE_ITEMS));
  }
  // Only a failing slot list fails the listing as a whole.
  fault.Reset();
  fault.FailCall("C_GetSlotList", 1, CKR_GENERAL_ERROR);
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(
      CryptAcquireContextW(&prov, nullptr, u"softhsm2", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  BYTE buffer[520];
  DWORD bytes = sizeof buffer;
  EXPECT_FALSE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, buffer, &bytes, CRYPT_FIRST));
  EXPECT_THAT(GetLastError(), IsCode(NTE_FAIL));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  fault.Reset();
}

// ---- a forwarded token -------------------------------------------------------------------

struct ForwardCase {
  const char* what;
  bool remoteOption;  // "remote:" in the configuration, else p11-kit-client.so
};

void PrintTo(const ForwardCase& c, std::ostream* out) { *out << c.what; }

class ForwardedTest : public SoftHsmProviders, public ::testing::WithParamInterface<ForwardCase> {};

// A SoftHSM2 token forwarded by `p11-kit server` is listed, written and
// refused beside the local module that holds it.
TEST_P(ForwardedTest, ListsWritesAndRefuses) {
  tokens_.AddToken({"Local", {Pair("here", {1})}});
  const BuiltToken forwarded = tokens_.AddToken(
      {"Forwarded", {Pair("there", {1}), Pair("other", {2}, KeyClass::Signature)}});
  P11KitServer server("Forwarded", tokens_.confPath());
  ModuleRegistry registry;
  registry.Add("softhsm2", {"module: " + ordavik::testkit::SoftHsmModulePath()});
  std::optional<ScopedEnv> address;
  if (GetParam().remoteOption) {
    registry.Add("forwarded", {"remote: " + server.address()});
  } else {
    registry.Add("forwarded", {"module: " + ordavik::testkit::P11KitClientPath()});
    address.emplace("P11_KIT_SERVER_ADDRESS", server.address());
  }

  ASSERT_EQ(Providers(), (std::vector<std::u16string>{u"forwarded", u"softhsm2"}));
  const std::vector<std::string> there = Prefixed("Forwarded", {"other", "there"});
  EXPECT_EQ(Containers(u"forwarded"), there);
  const std::vector<std::string> local = Containers(u"softhsm2");
  EXPECT_NE(std::find(local.begin(), local.end(), "\\\\.\\Local\\here"), local.end());

  const Bytes cert = TokenDir::IssueCertificate(forwarded.publicKeyInfo[0], "there");
  EXPECT_THAT(WriteCertificate(u"forwarded", there[1], AT_KEYEXCHANGE, cert), IsCode(kOk));
  EXPECT_THAT(
      WriteCertificate(u"forwarded", there[0], AT_SIGNATURE, TokenDir::ForeignCertificate()),
      IsCode(NTE_BAD_PUBLIC_KEY));

  // The token itself, read through SoftHSM2 directly.
  const auto certs = CertificatesIn(
      ordavik::testkit::ReadTokenObjects(ordavik::testkit::SoftHsmModulePath(), "Forwarded"));
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].id, Bytes{1});
  EXPECT_EQ(certs[0].label, "there");
  EXPECT_EQ(certs[0].value, cert);
  EXPECT_THAT(CertificateCode(u"forwarded", there[1], AT_KEYEXCHANGE), IsCode(kOk));
  EXPECT_THAT(CertificateCode(u"forwarded", there[0], AT_SIGNATURE),
              IsCode(SCARD_E_NO_SUCH_CERTIFICATE));
  EXPECT_TRUE(CertificatesIn(ordavik::testkit::ReadTokenObjects(
                                 ordavik::testkit::SoftHsmModulePath(), "Local"))
                  .empty());
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
}

INSTANTIATE_TEST_SUITE_P(
    Clients, ForwardedTest,
    ::testing::Values(ForwardCase{.what = "P11KitClientModule", .remoteOption = false},
                      ForwardCase{.what = "RemoteOption", .remoteOption = true}),
    [](const auto& param) { return std::string(param.param.what); });

// ---- NSS's softokn -----------------------------------------------------------------------

struct NssCase {
  const char* what;
  const char* password;
};

void PrintTo(const NssCase& c, std::ostream* out) { *out << c.what; }

class NssTest : public CryptLayerTest, public ::testing::WithParamInterface<NssCase> {};

// An NSS database as Firefox keeps one, registered with its x-init-reserved:
// its key pairs are listed (named by their CKA_ID, since certutil gives them
// no label), a certificate for one is stored and one for another key refused.
TEST_P(NssTest, ListsWritesAndRefuses) {
  const std::string password = GetParam().password;
  NssDatabase db(password);
  const Bytes ec = db.GenerateKeyPair(KeyAlg::EcP256);
  const Bytes rsa = db.GenerateKeyPair(KeyAlg::Rsa2048);
  ModuleRegistry registry;
  registry.Add("nss", db.ModuleOptions());
  registry.Add("softhsm2", {"module: " + ordavik::testkit::SoftHsmModulePath()});

  ASSERT_EQ(Providers(), (std::vector<std::u16string>{u"nss", u"softhsm2"}));
  const std::vector<std::string> names = Containers(u"nss");
  ASSERT_EQ(names.size(), 2u);
  const std::string prefix = std::string("\\\\.\\") + NssDatabase::kTokenLabel + "\\";
  // Which container holds which key, from the keys the layer exports.
  std::string ecName, rsaName;
  DWORD ecSpec = 0, rsaSpec = 0;
  for (const std::string& name : names) {
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    EXPECT_EQ(name.size(), prefix.size() + 40) << "a SHA-1 CKA_ID in hex: " << name;
    const DWORD keySpec = KeySpecOf(u"nss", name);
    ASSERT_NE(keySpec, 0u) << name;
    const Bytes bits = PublicKey(u"nss", name, keySpec);
    ASSERT_FALSE(bits.empty()) << name;
    const auto endsWith = [&bits](const Bytes& spki) {
      return spki.size() >= bits.size() && std::equal(bits.rbegin(), bits.rend(), spki.rbegin());
    };
    if (endsWith(ec)) {
      ecName = name;
      ecSpec = keySpec;
    }
    if (endsWith(rsa)) {
      rsaName = name;
      rsaSpec = keySpec;
    }
  }
  ASSERT_FALSE(ecName.empty());
  ASSERT_FALSE(rsaName.empty());
  // certutil's EC public key may derive and its RSA one encrypt and wrap: both
  // are exchange pairs.
  EXPECT_EQ(ecSpec, AT_KEYEXCHANGE);
  EXPECT_EQ(rsaSpec, AT_KEYEXCHANGE);
  EXPECT_THAT(CertificateCode(u"nss", ecName, ecSpec), IsCode(SCARD_E_NO_SUCH_CERTIFICATE));

  const Bytes cert = TokenDir::IssueCertificate(ec, "NSS pair");
  EXPECT_THAT(WriteCertificate(u"nss", ecName, ecSpec, cert), IsCode(kOk));
  EXPECT_THAT(WriteCertificate(u"nss", rsaName, rsaSpec, TokenDir::ForeignCertificate()),
              IsCode(NTE_BAD_PUBLIC_KEY));
  EXPECT_THAT(CertificateCode(u"nss", ecName, ecSpec), IsCode(kOk));
  EXPECT_THAT(CertificateCode(u"nss", rsaName, rsaSpec), IsCode(SCARD_E_NO_SUCH_CERTIFICATE));

  ordavik::testkit::ReadOptions read;
  read.userPin = password;
  const auto certs = CertificatesIn(
      ordavik::testkit::ReadRegisteredTokenObjects("nss", NssDatabase::kTokenLabel, read));
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].value, cert);
  EXPECT_EQ(HexId(certs[0].id), ecName.substr(prefix.size()));
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
}

INSTANTIATE_TEST_SUITE_P(Databases, NssTest,
                         ::testing::Values(NssCase{"WithPassword", "ordavik-nss"},
                                           NssCase{"WithoutPassword", ""}),
                         [](const auto& param) { return std::string(param.param.what); });

}  // namespace
}  // namespace ordavik::crypt_test
