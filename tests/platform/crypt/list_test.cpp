// SPDX-License-Identifier: Apache-2.0
// The crypt-layer calls the provider and container lists make, against real
// SoftHSM2 tokens (and the pass-through fault module where a token cannot be
// made to fail by itself).
#define CK_DISABLE_TRUE_FALSE 1
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/crypt/diagnostics.h"
#include "platform/crypt/shutdown.h"
#include "platform/crypt/testing.h"
#include "platform/crypt/wincrypt.h"
#include "platform/win32/codes.h"
#include "testkit/ckr.h"
#include "testkit/codes.h"
#include "testkit/faultmod.h"
#include "testkit/scoped_env.h"
#include "testkit/token.h"
#include "tests/platform/crypt/calls.h"

using ordavik::testkit::CkrName;
using ordavik::testkit::DescribeCode;
using ordavik::testkit::ExtraObject;
using ordavik::testkit::IsCkr;
using ordavik::testkit::IsCode;

namespace ordavik::crypt_test {
namespace {

// What the listing learns about one key pair: CryptGetUserKey's code and, when
// the key came, the certificate size query's code and size.
struct Probe {
  DWORD userKey = kOk;
  DWORD certificate = kOk;
  DWORD certificateBytes = 0;
  bool operator==(const Probe&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Probe& p) {
  return os << "{userKey " << DescribeCode(p.userKey) << ", certificate "
            << DescribeCode(p.certificate) << ", bytes " << p.certificateBytes << "}";
}

Probe ProbePair(const std::u16string& provider, const std::string& container, DWORD keySpec) {
  Probe probe;
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, Wide(container).c_str(), provider.c_str(), PROV_RSA_FULL, 0)) {
    ADD_FAILURE() << "open " << container << ": " << DescribeCode(GetLastError());
    return probe;
  }
  HCRYPTKEY key = 0;
  if (!CryptGetUserKey(prov, keySpec, &key)) {
    probe.userKey = GetLastError();
  } else {
    DWORD bytes = 0;
    if (!CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &bytes, 0)) {
      probe.certificate = GetLastError();
    } else {
      probe.certificateBytes = bytes;
    }
    EXPECT_TRUE(CryptDestroyKey(key));
  }
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  return probe;
}

// Destroys (or, given a new label, relabels) every object labelled `label` on
// the token (only those of class `onlyClass` when given), behind the layer's
// back (as another program would), through a login of its own.
void EditObjectsLabelled(const std::string& tokenLabel, const std::string& label,
                         const std::optional<std::string>& newLabel = std::nullopt,
                         std::optional<CK_OBJECT_CLASS> onlyClass = std::nullopt) {
  CK_FUNCTION_LIST* fn = p11_kit_module_load(ordavik::testkit::SoftHsmModulePath().c_str(), 0);
  ASSERT_NE(fn, nullptr);
  ASSERT_THAT(p11_kit_module_initialize(fn), IsCkr(CKR_OK));
  CK_ULONG count = 0;
  ASSERT_THAT(fn->C_GetSlotList(CK_TRUE, nullptr, &count), IsCkr(CKR_OK));
  std::vector<CK_SLOT_ID> slots(count);
  ASSERT_THAT(fn->C_GetSlotList(CK_TRUE, slots.data(), &count), IsCkr(CKR_OK));
  bool done = false;
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    ASSERT_THAT(fn->C_GetTokenInfo(slot, &info), IsCkr(CKR_OK));
    std::string tl(reinterpret_cast<const char*>(info.label), sizeof info.label);
    tl.erase(tl.find_last_not_of(' ') + 1);
    if (tl != tokenLabel) continue;
    CK_SESSION_HANDLE s = 0;
    ASSERT_THAT(fn->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
                IsCkr(CKR_OK));
    std::string pin = "1234";
    ASSERT_THAT(fn->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()),
                IsCkr(CKR_OK));
    CK_OBJECT_CLASS cls = onlyClass.value_or(0);
    CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                           {CKA_CLASS, &cls, sizeof cls}};
    ASSERT_THAT(fn->C_FindObjectsInit(s, tmpl, onlyClass ? 2 : 1), IsCkr(CKR_OK));
    CK_OBJECT_HANDLE objects[16];
    CK_ULONG got = 0;
    ASSERT_THAT(fn->C_FindObjects(s, objects, 16, &got), IsCkr(CKR_OK));
    fn->C_FindObjectsFinal(s);
    ASSERT_GT(got, 0u);
    for (CK_ULONG i = 0; i < got; ++i) {
      if (newLabel) {
        CK_ATTRIBUTE relabel{CKA_LABEL, const_cast<char*>(newLabel->data()), newLabel->size()};
        EXPECT_THAT(fn->C_SetAttributeValue(s, objects[i], &relabel, 1), IsCkr(CKR_OK));
      } else {
        EXPECT_THAT(fn->C_DestroyObject(s, objects[i]), IsCkr(CKR_OK));
      }
    }
    fn->C_Logout(s);
    fn->C_CloseSession(s);
    done = true;
  }
  EXPECT_TRUE(done) << tokenLabel;
  p11_kit_module_finalize(fn);
  p11_kit_module_release(fn);
}

class CryptListSoftHsm : public CryptLayerTest {
 protected:
  TokenDir tokens_;
};

// ---- providers ------------------------------------------------------------------

TEST_F(CryptListSoftHsm, ProvidersComeFromTheModuleListInOrder) {
  tokens_.AddToken({"Only", {}});
  const std::string softhsm = ordavik::testkit::SoftHsmModulePath();
  ScopedEnv modules("ORDAVIK_PKCS11_MODULES",
                    "zeta=" + softhsm + ";alpha=" + softhsm + ";;noequals;mid=" + softhsm);
  const std::vector<std::u16string> expected = {u"zeta", u"alpha", u"mid"};
  EXPECT_EQ(Providers(), expected);

  for (DWORD i = 0; i < expected.size(); ++i) {
    const auto needed = static_cast<DWORD>((expected[i].size() + 1) * sizeof(WCHAR));
    DWORD type = 0, bytes = 0;
    ASSERT_TRUE(CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &bytes));
    EXPECT_EQ(bytes, needed);
    EXPECT_EQ(type, PROV_RSA_FULL);
    // One unit short: ERROR_MORE_DATA with the size needed.
    std::u16string small(expected[i].size(), u'#');
    bytes = needed - static_cast<DWORD>(sizeof(WCHAR));
    EXPECT_FALSE(CryptEnumProvidersW(i, nullptr, 0, &type, small.data(), &bytes));
    EXPECT_THAT(GetLastError(), IsCode(ERROR_MORE_DATA));
    EXPECT_EQ(bytes, needed);
  }
  DWORD type = 0, bytes = 0, reserved = 0;
  struct Case {
    DWORD index;
    DWORD* reserved;
    DWORD flags;
    DWORD code;
  };
  for (const Case c :
       {Case{.index = 3, .reserved = nullptr, .flags = 0, .code = ERROR_NO_MORE_ITEMS},
        Case{.index = 0, .reserved = &reserved, .flags = 0, .code = ERROR_INVALID_PARAMETER},
        Case{.index = 0, .reserved = nullptr, .flags = 1, .code = NTE_BAD_FLAGS}}) {
    EXPECT_FALSE(CryptEnumProvidersW(c.index, c.reserved, c.flags, &type, nullptr, &bytes));
    EXPECT_THAT(GetLastError(), IsCode(c.code)) << c.index;
  }
}

// Modules that fail to load or to start are listed in their place; opening
// one says that the module could not be started, naming its own answer where
// the CKR_ table has words for it.
TEST_F(CryptListSoftHsm, ModulesThatFailAreListedAndSayWhy) {
  tokens_.AddToken({"Tok", {Pair("k", {1})}});
  ScopedEnv modules(
      "ORDAVIK_PKCS11_MODULES",
      "missing=/nonexistent/libnothing.so;softhsm2=" + ordavik::testkit::SoftHsmModulePath() +
          ";refuses=" + ordavik::testkit::FaultModulePath());
  struct Case {
    unsigned long rv;
    DWORD code;
  };
  const Case cases[] = {
      {CKR_GENERAL_ERROR, NTE_PROVIDER_DLL_FAIL},
      {CKR_HOST_MEMORY, ORDAVIK_E_START_NO_MEMORY},
      {CKR_DEVICE_ERROR, ORDAVIK_E_START_DEVICE_ERROR},
      {CKR_DEVICE_REMOVED, ORDAVIK_E_START_DEVICE_REMOVED},
      {CKR_FUNCTION_FAILED, ORDAVIK_E_START_FAILED},
      {CKR_ARGUMENTS_BAD, ORDAVIK_E_START_BAD_ARGUMENTS},
      {0xCE534351 /* NSS's CKR_NSS_CERTDB_FAILED */, NTE_PROVIDER_DLL_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rv);
    ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
    ScopedEnv fault("ORDAVIK_FAULT_PLAN", "C_Initialize:1:" + std::to_string(c.rv));
    EXPECT_EQ(Providers(), (std::vector<std::u16string>{u"missing", u"softhsm2", u"refuses"}));
    for (const auto& [name, code] :
         {std::pair{u"missing", NTE_PROVIDER_DLL_FAIL}, std::pair{u"refuses", c.code}}) {
      HCRYPTPROV prov = 0;
      EXPECT_FALSE(CryptAcquireContextW(&prov, nullptr, name, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
      EXPECT_THAT(GetLastError(), IsCode(code));
      EXPECT_EQ(prov, 0u);
      // A container name gets no further than the module.
      EXPECT_FALSE(CryptAcquireContextW(&prov, u"\\\\.\\Tok\\k", name, PROV_RSA_FULL, 0));
      EXPECT_THAT(GetLastError(), IsCode(code));
    }
    // The working module is unaffected by its neighbours.
    EXPECT_EQ(Containers(u"softhsm2"), std::vector<std::string>{"\\\\.\\Tok\\k"});
  }
}

// ---- container names ---------------------------------------------------------------

TEST_F(CryptListSoftHsm, ContainerNamesFollowLabelsIdsAndTokens) {
  const BuiltToken first = tokens_.AddToken(
      {"Twin",
       {Pair("web", {0x02}, KeyClass::Signature), Pair("web", {0x01}, KeyClass::Exchange),
        Pair("web", {0x03}, KeyClass::Exchange), Pair("", {0x0A, 0x0B}, KeyClass::Exchange),
        Pair("Zebra", {0x20}, KeyClass::Signature),
        Pair("\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", {0x21})}});
  const BuiltToken second = tokens_.AddToken({"Twin", {Pair("mail", {0x01})}});
  tokens_.AddToken({"Other", {Pair("web", {0x01})}});

  DWORD end = 0;
  const std::vector<std::string> names = Containers(u"softhsm2", &end);
  EXPECT_THAT(end, IsCode(ERROR_NO_MORE_ITEMS));

  // Which "Twin" the slot order puts first decides which one carries its serial.
  const bool firstIsFirst =
      std::find(names.begin(), names.end(), "\\\\.\\Twin\\web") != names.end();
  const std::string firstPart = firstIsFirst ? "Twin" : "Twin (" + first.serial + ")";
  const std::string secondPart = firstIsFirst ? "Twin (" + second.serial + ")" : "Twin";
  // Per token, sorted by name (byte order).
  const std::vector<std::string> firstNames = {
      "\\\\.\\" + firstPart + "\\0A0B",
      "\\\\.\\" + firstPart + "\\Zebra",
      "\\\\.\\" + firstPart + "\\web",
      "\\\\.\\" + firstPart + "\\web [03]",
      "\\\\.\\" + firstPart + "\\\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87",
  };
  const std::vector<std::vector<std::string>> perToken = {
      firstNames, {"\\\\.\\" + secondPart + "\\mail"}, {"\\\\.\\Other\\web"}};

  // Tokens come as contiguous runs, each sorted; together they are all names.
  std::vector<std::string> expectedAll;
  std::set<std::string> seen(names.begin(), names.end());
  EXPECT_EQ(seen.size(), names.size()) << "names are unique";
  for (const auto& run : perToken) {
    const auto at = std::find(names.begin(), names.end(), run.front());
    ASSERT_NE(at, names.end()) << run.front();
    ASSERT_LE(static_cast<std::size_t>(names.end() - at), names.size());
    EXPECT_EQ(std::vector<std::string>(at, at + static_cast<std::ptrdiff_t>(run.size())), run);
    expectedAll.insert(expectedAll.end(), run.begin(), run.end());
  }
  EXPECT_EQ(names.size(), expectedAll.size());

  // The "web" container holds the exchange pair 01 and the signature pair 02;
  // the further exchange pair 03 stands alone.
  const std::u16string prov = u"softhsm2";
  const std::string web = "\\\\.\\" + firstPart + "\\web";
  const Probe exchange = ProbePair(prov, web, AT_KEYEXCHANGE);
  const Probe signature = ProbePair(prov, web, AT_SIGNATURE);
  EXPECT_THAT(exchange.userKey, IsCode(kOk));
  EXPECT_THAT(signature.userKey, IsCode(kOk));
  EXPECT_THAT(ProbePair(prov, web + " [03]", AT_SIGNATURE).userKey, IsCode(NTE_NO_KEY));
  EXPECT_THAT(ProbePair(prov, web + " [03]", AT_KEYEXCHANGE).userKey, IsCode(kOk));
}

TEST_F(CryptListSoftHsm, LabelsAreBytesAndTheirNamesStillOpen) {
  // A NUL cannot stand in a name handed out as NUL-terminated text, and bytes
  // that are no UTF-8 cannot be shown: both become U+FFFD.
  tokens_.AddToken({"Bytes",
                    {Pair(std::string("a\0b", 3), {0x01}),
                     Pair("c\xFF"
                          "d",
                          {0x02}),
                     Pair("z", {0x03})}});
  DWORD end = 0;
  const std::vector<std::string> names = Containers(u"softhsm2", &end);
  EXPECT_THAT(end, IsCode(ERROR_NO_MORE_ITEMS)) << "the listing goes on past such labels";
  const std::vector<std::string> expected = {
      "\\\\.\\Bytes\\a\xEF\xBF\xBD"
      "b",
      "\\\\.\\Bytes\\c\xEF\xBF\xBD"
      "d",
      "\\\\.\\Bytes\\z"};
  EXPECT_EQ(names, expected);
  for (const std::string& name : expected) {
    SCOPED_TRACE(name);
    EXPECT_THAT(ProbePair(u"softhsm2", name, AT_KEYEXCHANGE).userKey, IsCode(kOk));
  }
}

TEST_F(CryptListSoftHsm, NameLongerThanTheBufferIsNotSkipped) {
  const std::string longLabel(600, 'x');
  tokens_.AddToken({"Long", {Pair("a", {1}), Pair(longLabel, {2}), Pair("z", {3})}});
  const std::string longName = "\\\\.\\Long\\" + longLabel;
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(
      CryptAcquireContextW(&prov, nullptr, u"softhsm2", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  std::vector<BYTE> buffer(kNameBuffer, 0);
  DWORD bytes = kNameBuffer;
  ASSERT_TRUE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, buffer.data(), &bytes, CRYPT_FIRST));
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()), "\\\\.\\Long\\a");
  EXPECT_EQ(bytes, std::string("\\\\.\\Long\\a").size() + 1);
  for (int attempt = 0; attempt < 2; ++attempt) {  // failing twice still does not advance
    bytes = kNameBuffer;
    EXPECT_FALSE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, buffer.data(), &bytes, 0));
    EXPECT_THAT(GetLastError(), IsCode(ERROR_MORE_DATA));
    EXPECT_EQ(bytes, longName.size() + 1);
  }
  // The size query gives the longest name.
  DWORD longest = 0;
  // (asked on a second context so this one's position stays)
  HCRYPTPROV other = 0;
  ASSERT_TRUE(
      CryptAcquireContextW(&other, nullptr, u"softhsm2", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_TRUE(CryptGetProvParam(other, PP_ENUMCONTAINERS, nullptr, &longest, CRYPT_FIRST));
  EXPECT_EQ(longest, longName.size() + 1);
  EXPECT_TRUE(CryptReleaseContext(other, 0));

  std::vector<BYTE> large(bytes, 0);
  ASSERT_TRUE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, large.data(), &bytes, 0));
  EXPECT_EQ(reinterpret_cast<const char*>(large.data()), longName);
  bytes = kNameBuffer;
  ASSERT_TRUE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, buffer.data(), &bytes, 0));
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()), "\\\\.\\Long\\z");
  bytes = kNameBuffer;
  EXPECT_FALSE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, buffer.data(), &bytes, 0));
  EXPECT_THAT(GetLastError(), IsCode(ERROR_NO_MORE_ITEMS));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  // The long name opens its container like any other.
  EXPECT_THAT(ProbePair(u"softhsm2", longName, AT_KEYEXCHANGE).certificate,
              IsCode(SCARD_E_NO_SUCH_CERTIFICATE));
}

// ---- key pairs and certificates ---------------------------------------------------------

TEST_F(CryptListSoftHsm, KeyPairsAndCertificateAnswers) {
  const BuiltToken built =
      tokens_.AddToken({"Keys",
                        {Pair("exonly", {0x01}), Pair("sigcert", {0x02}, KeyClass::Signature, true),
                         Pair("both", {0x03}, KeyClass::Exchange, true),
                         Pair("both", {0x04}, KeyClass::Signature, false),
                         Pair("rsa", {0x05}, KeyClass::Exchange, false, KeyAlg::Rsa1024),
                         Pair("rsasig", {0x06}, KeyClass::Signature, true, KeyAlg::Rsa1024),
                         Pair("noid", {}, KeyClass::Exchange)}});
  const auto certBytes = [&](std::size_t i) {
    return static_cast<DWORD>(built.storedCertificate.at(i).size());
  };
  const Probe noCert{kOk, SCARD_E_NO_SUCH_CERTIFICATE, 0};
  const Probe noKey{NTE_NO_KEY, kOk, 0};
  struct Case {
    std::string label;
    Probe exchange;
    Probe signature;
  };
  const std::vector<Case> cases = {
      {"exonly", noCert, noKey},
      {"sigcert", noKey, {kOk, kOk, certBytes(1)}},
      {"both", {kOk, kOk, certBytes(2)}, noCert},
      {"rsa", noCert, noKey},
      {"rsasig", noKey, {kOk, kOk, certBytes(5)}},
      {"noid", {kOk, NTE_BAD_TYPE, 0}, noKey},
  };
  EXPECT_EQ(Containers(u"softhsm2").size(), cases.size());
  for (const auto& c : cases) {
    const std::string name = "\\\\.\\Keys\\" + c.label;
    EXPECT_EQ(ProbePair(u"softhsm2", name, AT_KEYEXCHANGE), c.exchange) << c.label;
    EXPECT_EQ(ProbePair(u"softhsm2", name, AT_SIGNATURE), c.signature) << c.label;
  }

  // With a buffer: the stored DER bytes; one byte short: ERROR_MORE_DATA.
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, u"\\\\.\\Keys\\sigcert", u"softhsm2", PROV_RSA_FULL, 0));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
  DWORD bytes = certBytes(1) - 1;
  std::vector<BYTE> der(certBytes(1), 0);
  EXPECT_FALSE(CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &bytes, 0));
  EXPECT_THAT(GetLastError(), IsCode(ERROR_MORE_DATA));
  EXPECT_EQ(bytes, certBytes(1));
  ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &bytes, 0));
  EXPECT_EQ(Bytes(der.begin(), der.end()), built.storedCertificate[1]);
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

TEST_F(CryptListSoftHsm, VanishedPairsAndContainers) {
  tokens_.AddToken({"Gone", {Pair("keep", {1}), Pair("lose", {2})}});
  ASSERT_EQ(Containers(u"softhsm2").size(), 2u);
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, u"\\\\.\\Gone\\lose", u"softhsm2", PROV_RSA_FULL, 0));
  EditObjectsLabelled("Gone", "lose");
  // The open container's pair went with its objects.
  HCRYPTKEY key = 0;
  EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
  EXPECT_THAT(GetLastError(), IsCode(NTE_NO_KEY));
  EXPECT_EQ(key, 0u);
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  // After the next enumeration the name no longer opens.
  EXPECT_EQ(Containers(u"softhsm2"), std::vector<std::string>{"\\\\.\\Gone\\keep"});
  EXPECT_FALSE(CryptAcquireContextW(&prov, u"\\\\.\\Gone\\lose", u"softhsm2", PROV_RSA_FULL, 0));
  EXPECT_THAT(GetLastError(), IsCode(NTE_BAD_KEYSET));
}

// A certificate destroyed behind the index's back is no longer the pair's:
// the size query looks at the token, so the pair is offered again.
TEST_F(CryptListSoftHsm, CertificateRemovedAfterTheEnumerationIsNotReported) {
  tokens_.AddToken({"Tok", {Pair("k", {1}, KeyClass::Exchange, true)}});
  ASSERT_EQ(Containers(u"softhsm2"), std::vector<std::string>{"\\\\.\\Tok\\k"});
  ASSERT_THAT(ProbePair(u"softhsm2", "\\\\.\\Tok\\k", AT_KEYEXCHANGE).certificate, IsCode(kOk));
  EditObjectsLabelled("Tok", "k", std::nullopt, CKO_CERTIFICATE);
  EXPECT_THAT(ProbePair(u"softhsm2", "\\\\.\\Tok\\k", AT_KEYEXCHANGE).certificate,
              IsCode(SCARD_E_NO_SUCH_CERTIFICATE));
}

// Labels may hold backslashes, so two tokens can spell the same name; the
// later one's container gets a suffix and each name opens its own token.
TEST_F(CryptListSoftHsm, NamesStayUniqueAcrossTokens) {
  tokens_.AddToken({"A\\B", {Pair("C", {1})}});
  tokens_.AddToken({"A", {Pair("B\\C", {2}, KeyClass::Signature)}});
  const auto names = Containers(u"softhsm2");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  std::vector<Probe> exchange;
  for (const auto& name : names) exchange.push_back(ProbePair(u"softhsm2", name, AT_KEYEXCHANGE));
  // One name leads to the exchange pair, the other to the signature pair.
  EXPECT_EQ(std::count_if(exchange.begin(), exchange.end(),
                          [](const Probe& p) { return p.userKey == NTE_NO_KEY; }),
            1);
}

// A name the last enumeration did not see is looked for on the token afresh.
TEST_F(CryptListSoftHsm, ContainerThatAppearedAfterTheEnumerationOpens) {
  tokens_.AddToken({"Tok", {Pair("before", {1})}});
  ASSERT_EQ(Containers(u"softhsm2"), std::vector<std::string>{"\\\\.\\Tok\\before"});
  EditObjectsLabelled("Tok", "before", "after");
  // The old name still opens from the last enumeration, but its pair now
  // belongs to another container: no key under the old name.
  EXPECT_THAT(ProbePair(u"softhsm2", "\\\\.\\Tok\\before", AT_KEYEXCHANGE).userKey,
              IsCode(NTE_NO_KEY));
  EXPECT_THAT(ProbePair(u"softhsm2", "\\\\.\\Tok\\after", AT_KEYEXCHANGE).certificate,
              IsCode(SCARD_E_NO_SUCH_CERTIFICATE));
  EXPECT_EQ(Containers(u"softhsm2"), std::vector<std::string>{"\\\\.\\Tok\\after"});
}

TEST_F(CryptListSoftHsm, OpeningRefusesBadInputAndChangesNothing) {
  tokens_.AddToken({"Tok", {Pair("k", {1}, KeyClass::Exchange, true)}});
  const auto before =
      ordavik::testkit::ReadTokenObjects(ordavik::testkit::SoftHsmModulePath(), "Tok");
  const char16_t badUtf16[] = {u'\\', 0xD800, u'x', 0};
  // What each row sets apart from an open of no container on SoftHSM2's
  // provider.
  struct Case {
    const char* what;
    const char16_t* container = nullptr;
    const char16_t* provider = u"softhsm2";
    DWORD type = PROV_RSA_FULL;
    DWORD flags = 0;
    DWORD code;
  };
  const std::vector<Case> cases = {
      {.what = "unknown provider",
       .provider = u"nosuch",
       .flags = CRYPT_VERIFYCONTEXT,
       .code = NTE_KEYSET_NOT_DEF},
      {.what = "provider with bad UTF-16",
       .provider = badUtf16,
       .flags = CRYPT_VERIFYCONTEXT,
       .code = NTE_KEYSET_NOT_DEF},
      {.what = "wrong type",
       .type = 24,
       .flags = CRYPT_VERIFYCONTEXT,
       .code = NTE_PROV_TYPE_NO_MATCH},
      {.what = "missing container", .container = u"\\\\.\\Tok\\nope", .code = NTE_BAD_KEYSET},
      {.what = "container with bad UTF-16", .container = badUtf16, .code = NTE_BAD_KEYSET},
      {.what = "no container without verify", .code = NTE_BAD_KEYSET},
      {.what = "container with verify",
       .container = u"\\\\.\\Tok\\k",
       .flags = CRYPT_VERIFYCONTEXT,
       .code = NTE_BAD_KEYSET},
      {.what = "unknown flags", .flags = 0x40, .code = NTE_BAD_FLAGS},
      {.what = "no provider",
       .provider = nullptr,
       .flags = CRYPT_VERIFYCONTEXT,
       .code = ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    HCRYPTPROV prov = 77;
    EXPECT_FALSE(CryptAcquireContextW(&prov, c.container, c.provider, c.type, c.flags)) << c.what;
    EXPECT_THAT(GetLastError(), IsCode(c.code)) << c.what;
    EXPECT_EQ(prov, 0u) << c.what;
  }
  EXPECT_FALSE(
      CryptAcquireContextW(nullptr, nullptr, u"softhsm2", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_THAT(GetLastError(), IsCode(ERROR_INVALID_PARAMETER));
  EXPECT_THAT(ProbePair(u"softhsm2", "\\\\.\\Tok\\k", AT_KEYEXCHANGE).certificate, IsCode(kOk));

  const auto after =
      ordavik::testkit::ReadTokenObjects(ordavik::testkit::SoftHsmModulePath(), "Tok");
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].cls, before[i].cls);
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].label, before[i].label);
    EXPECT_EQ(after[i].value, before[i].value);
  }
}

// ---- handles ------------------------------------------------------------------------

TEST_F(CryptListSoftHsm, HandlesAreCheckedOnEveryEntry) {
  tokens_.AddToken({"Tok", {Pair("k", {1}, KeyClass::Exchange, true)}});
  HCRYPTPROV verify = 0, container = 0;
  ASSERT_TRUE(
      CryptAcquireContextW(&verify, nullptr, u"softhsm2", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  ASSERT_TRUE(CryptAcquireContextW(&container, u"\\\\.\\Tok\\k", u"softhsm2", PROV_RSA_FULL, 0));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGetUserKey(container, AT_KEYEXCHANGE, &key));
  HCRYPTPROV released = 0;
  ASSERT_TRUE(
      CryptAcquireContextW(&released, nullptr, u"softhsm2", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  ASSERT_TRUE(CryptReleaseContext(released, 0));
  EXPECT_EQ(ordavik::crypt::LiveHandleCount(), 3u);
  EXPECT_FALSE(ordavik::crypt::ResetCryptLayer()) << "handles are still alive";

  BYTE buffer[kNameBuffer];
  DWORD bytes = sizeof buffer;
  HCRYPTKEY out = 0;
  struct Case {
    const char* what;
    std::function<BOOL()> call;
    DWORD code;
  };
  const std::vector<Case> cases = {
      {"release null", [&] { return CryptReleaseContext(0, 0); }, ERROR_INVALID_HANDLE},
      {"release unknown", [&] { return CryptReleaseContext(0xBADBAD, 0); }, ERROR_INVALID_HANDLE},
      {"release twice", [&] { return CryptReleaseContext(released, 0); }, ERROR_INVALID_HANDLE},
      {"release a key", [&] { return CryptReleaseContext(key, 0); }, ERROR_INVALID_PARAMETER},
      {"release with flags", [&] { return CryptReleaseContext(verify, 1); }, NTE_BAD_FLAGS},
      {"destroy a context", [&] { return CryptDestroyKey(container); }, ERROR_INVALID_PARAMETER},
      {"destroy null", [&] { return CryptDestroyKey(0); }, ERROR_INVALID_HANDLE},
      {"enumerate with a key",
       [&] { return CryptGetProvParam(key, PP_ENUMCONTAINERS, buffer, &bytes, 1); },
       ERROR_INVALID_PARAMETER},
      {"enumerate released",
       [&] { return CryptGetProvParam(released, PP_ENUMCONTAINERS, buffer, &bytes, 1); },
       ERROR_INVALID_HANDLE},
      {"other parameter", [&] { return CryptGetProvParam(verify, 6, buffer, &bytes, 0); },
       NTE_BAD_TYPE},
      {"user key of a verify context",
       [&] { return CryptGetUserKey(verify, AT_KEYEXCHANGE, &out); }, ERROR_INVALID_PARAMETER},
      {"user key of a key", [&] { return CryptGetUserKey(key, AT_KEYEXCHANGE, &out); },
       ERROR_INVALID_PARAMETER},
      {"user key of a released context",
       [&] { return CryptGetUserKey(released, AT_KEYEXCHANGE, &out); }, ERROR_INVALID_HANDLE},
      {"other key specification", [&] { return CryptGetUserKey(container, 3, &out); }, NTE_BAD_KEY},
      {"key parameter of a context",
       [&] { return CryptGetKeyParam(container, KP_CERTIFICATE, nullptr, &bytes, 0); },
       ERROR_INVALID_PARAMETER},
      {"other key parameter", [&] { return CryptGetKeyParam(key, 7, nullptr, &bytes, 0); },
       NTE_BAD_TYPE},
      {"key parameter flags",
       [&] { return CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &bytes, 1); }, NTE_BAD_FLAGS},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_THAT(GetLastError(), IsCode(c.code)) << c.what;
  }
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(ordavik::crypt::LiveHandleCount(), 3u) << "failed calls make no handles";

  // The key outlives its context.
  ASSERT_TRUE(CryptReleaseContext(container, 0));
  bytes = 0;
  EXPECT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &bytes, 0));
  EXPECT_GT(bytes, 0u);
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_FALSE(CryptDestroyKey(key));
  EXPECT_THAT(GetLastError(), IsCode(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CryptReleaseContext(verify, 0));
}

// ---- faults ---------------------------------------------------------------------------

class CryptListFault : public CryptLayerTest {
 protected:
  TokenDir tokens_{TokenDir::Module::FaultModule};
};

TEST_F(CryptListFault, WriteProtectedTokenCannotTakeCertificates) {
  tokens_.AddToken({"Ro", {Pair("bare", {1}), Pair("certified", {2}, KeyClass::Exchange, true)}});
  ASSERT_EQ(Providers().size(), 1u);  // loads the module
  FaultControl control;
  control.TokenFlags(CKF_WRITE_PROTECTED, 0);
  ASSERT_EQ(Containers(u"softhsm2").size(), 2u);
  EXPECT_THAT(ProbePair(u"softhsm2", "\\\\.\\Ro\\bare", AT_KEYEXCHANGE).certificate,
              IsCode(NTE_BAD_TYPE));
  EXPECT_THAT(ProbePair(u"softhsm2", "\\\\.\\Ro\\certified", AT_KEYEXCHANGE).certificate,
              IsCode(kOk));
  control.Reset();
}

// A token call failing on the third container of a listing ends in the code
// the CKR_ table gives, from the call that met it.
TEST_F(CryptListFault, FailureOnTheNthContainerGivesTheMappedCode) {
  std::vector<PairLayout> pairs;
  for (std::uint8_t i = 1; i <= 5; ++i) {
    pairs.push_back(Pair("c" + std::to_string(i), {i}, KeyClass::Exchange, true));
  }
  tokens_.AddToken({"Flaky", pairs});
  ASSERT_EQ(Providers().size(), 1u);
  FaultControl control;
  struct Case {
    CK_RV rv;
    DWORD code;
  };
  const std::vector<Case> table = {
      {CKR_DEVICE_REMOVED, SCARD_W_REMOVED_CARD},
      {CKR_SESSION_HANDLE_INVALID, SCARD_W_REMOVED_CARD},
      {CKR_USER_NOT_LOGGED_IN, SCARD_W_SECURITY_VIOLATION},
      {CKR_HOST_MEMORY, NTE_NO_MEMORY},
      {CKR_DEVICE_MEMORY, SCARD_E_WRITE_TOO_MANY},
      {CKR_GENERAL_ERROR, NTE_FAIL},
  };
  for (const bool inKeyParam : {false, true}) {
    for (const auto& c : table) {
      control.Reset();
      const std::vector<std::string> names = Containers(u"softhsm2");
      ASSERT_EQ(names.size(), 5u);
      // Each container costs one attribute read in CryptGetUserKey and, when
      // the certificate is read, one or two more for CKA_VALUE.
      const unsigned long perContainer = inKeyParam ? 1 + 2 : 1;
      const unsigned long nth = 2 * perContainer + (inKeyParam ? 2 : 1);
      control.FailCall("C_GetAttributeValue", nth, c.rv);
      for (std::size_t i = 0; i < names.size(); ++i) {
        HCRYPTPROV prov = 0;
        ASSERT_TRUE(
            CryptAcquireContextW(&prov, Wide(names[i]).c_str(), u"softhsm2", PROV_RSA_FULL, 0));
        HCRYPTKEY key = 0;
        const BOOL gotKey = CryptGetUserKey(prov, AT_KEYEXCHANGE, &key);
        const DWORD keyCode = gotKey ? kOk : GetLastError();
        DWORD certCode = kOk;
        if (gotKey) {
          std::vector<BYTE> der(4096);
          DWORD bytes = static_cast<DWORD>(der.size());
          if (inKeyParam && !CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &bytes, 0)) {
            certCode = GetLastError();
          }
          CryptDestroyKey(key);
        }
        CryptReleaseContext(prov, 0);
        const DWORD expected = i == 2 ? c.code : kOk;
        EXPECT_THAT(inKeyParam ? certCode : keyCode, IsCode(expected))
            << "container " << i << " rv " << CkrName(c.rv) << " in key param " << inKeyParam;
      }
    }
  }
  control.Reset();
}

// A module that answers wrongly, one lie at a time: each listing ends at once
// in a failure report or a correct listing, never reads past a buffer, never
// allocates from a count or length it was given, and one odd object hides
// none of the token's other pairs. (Run in the sanitize build, a read past a
// buffer is a finding; an endless search would hit the test's timeout.)
TEST_F(CryptListFault, LyingModuleAnswersEndInAReportOrACorrectListing) {
  const BuiltToken token =
      tokens_.AddToken({"T",
                        {Pair("a", {1}), Pair("b", {2}), Pair("c", {3}, KeyClass::Exchange, true),
                         Pair("odd", {4})}});
  // The odd pair's own certificate, under a label of its own for the lies
  // to pick it out.
  ordavik::testkit::AddObject("T", {ExtraObject::Kind::Certificate,
                                    {4},
                                    "odd cert",
                                    TokenDir::IssueCertificate(token.publicKeyInfo[3])});
  ASSERT_EQ(Providers().size(), 1u);
  FaultControl control;
  const auto names = [](std::vector<std::string> labels) {
    std::vector<std::string> out;
    for (const auto& l : labels) out.push_back(ordavik::testkit::ContainerName("T", l));
    return out;
  };
  const std::vector<std::string> all = names({"a", "b", "c", "odd"});
  using Attribute = FaultControl::AttributeLie;
  using Endless = FaultControl::EndlessFind;
  struct Row {
    const char* lie;
    std::function<void()> set;
    DWORD end;  // the enumeration's last code
    std::vector<std::string> listed;
    DWORD oddCertificate;  // the odd pair's certificate query once listed
    const char* logged;    // what a token line of the log says of it
  };
  const std::vector<Row> table = {
      {.lie = "find count above the maximum",
       .set = [&] { control.FindOvercount(263); },
       .end = NTE_FAIL,
       .listed = {},
       .oddCertificate = kOk,
       .logged = "read: CKR_GENERAL_ERROR, left out of the list"},
      {.lie = "find never ends: full batches",
       .set = [&] { control.FindEndless(Endless::FullBatches); },
       .end = NTE_FAIL,
       .listed = {},
       .oddCertificate = kOk,
       .logged = "read: CKR_GENERAL_ERROR, left out of the list"},
      {.lie = "slot list of 0x7fffffff slots",
       .set = [&] { control.SlotCount(true, 0x7fffffffUL); },
       .end = NTE_FAIL,
       .listed = {},
       .oddCertificate = kOk,
       .logged = "C_GetSlotList CKR_GENERAL_ERROR"},
      {.lie = "a slot appears before the fill",
       .set = [&] { control.SlotAppears(1); },
       .end = ERROR_NO_MORE_ITEMS,
       .listed = all,
       .oddCertificate = kOk,
       .logged = "key pairs"},
      {.lie = "certificate value filled as CK_UNAVAILABLE_INFORMATION",
       .set =
           [&] {
             control.LieAboutAttribute("odd cert", CKA_VALUE, CK_UNAVAILABLE_INFORMATION,
                                       Attribute::Fill);
           },
       .end = ERROR_NO_MORE_ITEMS,
       .listed = all,
       .oddCertificate = SCARD_E_NO_SUCH_CERTIFICATE,
       .logged = ": CKR_GENERAL_ERROR, left out of the list"},
      {.lie = "certificate value filled longer than its buffer",
       .set = [&] { control.LieAboutAttribute("odd cert", CKA_VALUE, 1 << 20, Attribute::Fill); },
       .end = ERROR_NO_MORE_ITEMS,
       .listed = all,
       .oddCertificate = SCARD_E_NO_SUCH_CERTIFICATE,
       .logged = ": CKR_GENERAL_ERROR, left out of the list"},
      {.lie = "certificate value announced at 0xFFFFFFF0 bytes",
       .set =
           [&] {
             control.LieAboutAttribute("odd cert", CKA_VALUE, 0xFFFFFFF0UL, Attribute::Announce);
           },
       .end = ERROR_NO_MORE_ITEMS,
       .listed = all,
       .oddCertificate = SCARD_E_NO_SUCH_CERTIFICATE,
       .logged = ": CKR_DEVICE_MEMORY, left out of the list"},
      {.lie = "a key's CKA_ID filled as CK_UNAVAILABLE_INFORMATION",
       .set =
           [&] {
             control.LieAboutAttribute("b", CKA_ID, CK_UNAVAILABLE_INFORMATION, Attribute::Fill);
           },
       .end = ERROR_NO_MORE_ITEMS,
       .listed = names({"a", "c", "odd"}),
       .oddCertificate = kOk,
       .logged = ": CKR_GENERAL_ERROR, left out of the list"},
      // Not lies a listing must refuse: a module that says CKR_OK for an
      // attribute the object does not have, or refuses a template of many
      // attributes once, is read attribute by attribute.
      {.lie = "CKR_OK for an attribute the key does not have",
       .set =
           [&] {
             control.LieAboutAttribute("b", CKA_MODULUS, CK_UNAVAILABLE_INFORMATION,
                                       Attribute::Fill);
           },
       .end = ERROR_NO_MORE_ITEMS,
       .listed = all,
       .oddCertificate = kOk,
       .logged = "attribute by attribute"},
      {.lie = "a whole template refused",
       .set = [&] { control.FailCall("C_GetAttributeValue", 1, CKR_GENERAL_ERROR); },
       .end = ERROR_NO_MORE_ITEMS,
       .listed = all,
       .oddCertificate = kOk,
       .logged = "attribute by attribute"},
  };
  std::vector<std::string> lines;
  ordavik::crypt::SetLogSink(
      {[](ordavik::crypt::LogArea area) { return area == ordavik::crypt::LogArea::Token; },
       [&lines](ordavik::crypt::LogArea, std::string_view line) { lines.emplace_back(line); }});
  for (const Row& row : table) {
    SCOPED_TRACE(row.lie);
    control.Reset();
    row.set();
    lines.clear();
    DWORD end = 0;
    EXPECT_EQ(Containers(u"softhsm2", &end), row.listed);
    EXPECT_THAT(end, IsCode(row.end));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(row.logged) != std::string::npos;
    })) << testing::PrintToString(lines);
    if (!row.listed.empty()) {
      EXPECT_THAT(ProbePair(u"softhsm2", all[3], AT_KEYEXCHANGE).certificate,
                  IsCode(row.oddCertificate));
      EXPECT_THAT(ProbePair(u"softhsm2", all[2], AT_KEYEXCHANGE).certificate, IsCode(kOk));
    }
    // The lie was the module's alone: without it the token lists in full.
    control.Reset();
    end = 0;
    EXPECT_EQ(Containers(u"softhsm2", &end), all);
    EXPECT_THAT(end, IsCode(ERROR_NO_MORE_ITEMS));
  }
  ordavik::crypt::SetLogSink({});
  // A search that gives one handle for ever: the listing takes a short batch
  // as the last, so it ends at once with what the module gave.
  control.FindEndless(Endless::OneHandle);
  DWORD end = 0;
  const std::vector<std::string> few = Containers(u"softhsm2", &end);
  EXPECT_LE(few.size(), 1u);
  for (const auto& name : few) EXPECT_NE(std::find(all.begin(), all.end(), name), all.end());
  EXPECT_THAT(end, IsCode(ERROR_NO_MORE_ITEMS));
  control.Reset();

  // The same lies given in ORDAVIK_FAULT_PLAN, read as the module starts.
  struct Planned {
    const char* plan;
    DWORD end;
    std::vector<std::string> listed;
  };
  const Planned planned[] = {
      {"lie.slot-count:0x7fffffff", NTE_FAIL, {}},
      {"lie.find-endless:full", NTE_FAIL, {}},
      {"lie.attribute:b:0x102:0xffffffffffffffff:fill", ERROR_NO_MORE_ITEMS,
       names({"a", "c", "odd"})},  // CKA_ID
  };
  for (const Planned& p : planned) {
    SCOPED_TRACE(p.plan);
    {
      ScopedEnv plan("ORDAVIK_FAULT_PLAN", p.plan);
      ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
      control.Reset();
      end = 0;
      EXPECT_EQ(Containers(u"softhsm2", &end), p.listed);
      EXPECT_THAT(end, IsCode(p.end));
    }
    control.Reset();
  }
}

// The program's listing as it calls the layer: each container opened during
// the enumeration, its exchange pair probed and, unless that lists it, its
// signature pair, each probe asking for the certificate's size. Returns the
// containers it would list (a pair without a certificate).
std::vector<std::string> ListAsTheProgramDoes(const std::u16string& provider) {
  std::vector<std::string> listed;
  HCRYPTPROV enumeration = 0;
  if (!CryptAcquireContextW(&enumeration, nullptr, provider.c_str(), PROV_RSA_FULL,
                            CRYPT_VERIFYCONTEXT)) {
    ADD_FAILURE() << DescribeCode(GetLastError());
    return listed;
  }
  for (DWORD step = 0; step < 255; ++step) {
    std::vector<BYTE> buffer(kNameBuffer, 0);
    DWORD bytes = kNameBuffer;
    if (!CryptGetProvParam(enumeration, PP_ENUMCONTAINERS, buffer.data(), &bytes,
                           step == 0 ? CRYPT_FIRST : 0)) {
      EXPECT_THAT(GetLastError(), IsCode(ERROR_NO_MORE_ITEMS));
      break;
    }
    const std::string name(reinterpret_cast<const char*>(buffer.data()));
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(CryptAcquireContextW(&prov, Wide(name).c_str(), provider.c_str(), PROV_RSA_FULL, 0))
        << name;
    for (const DWORD keyClass : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
      HCRYPTKEY key = 0;
      if (!CryptGetUserKey(prov, keyClass, &key)) continue;
      DWORD certBytes = 0;
      const bool certified = CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &certBytes, 0);
      EXPECT_TRUE(CryptDestroyKey(key));
      if (!certified) {
        listed.push_back(name);
        break;
      }
    }
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
  }
  EXPECT_TRUE(CryptReleaseContext(enumeration, 0));
  return listed;
}

// A listing asks the token what a bare pass that does the same work asks and
// no more: the slot list (size, fill), each slot's token info, per token one
// session, one search (start, one batch for fewer than 256 objects, end) and
// one C_GetAttributeValue per object, certificate values included; the
// probes of its containers ask nothing. Only the session of the snapshot it
// replaces is closed. A raw pass adds the initialisation, its own session's
// close and the finalisation: three calls, all of them made once per run.
TEST_F(CryptListFault, ListingMakesTheCallsOfABarePass) {
  for (const int certified : {0, 3}) {
    SCOPED_TRACE(std::to_string(certified) + " certified");
    std::vector<PairLayout> pairs;
    for (int i = 1; i <= 5; ++i) {
      pairs.push_back(Pair("c" + std::to_string(i), i, KeyClass::Exchange, i <= certified));
    }
    pairs.push_back(Pair("c1", 9, KeyClass::Signature));  // a second pair in container c1
    TokenDir tokens(TokenDir::Module::FaultModule);
    tokens.AddToken({"T", pairs});
    ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
    const std::vector<std::string> listed = ListAsTheProgramDoes(u"softhsm2");  // loads the module
    EXPECT_EQ(listed.size(), static_cast<std::size_t>(5 - certified) + (certified > 0 ? 1 : 0));
    FaultControl control;
    control.Reset();
    EXPECT_EQ(ListAsTheProgramDoes(u"softhsm2"), listed);
    // The public keys and the certificates are what a login-less session sees.
    const unsigned long objects = pairs.size() + static_cast<unsigned long>(certified);
    const unsigned long slots = control.CallCount("C_GetTokenInfo");
    EXPECT_EQ(slots, 2u) << "SoftHSM2 shows its token and one free slot";
    EXPECT_EQ(control.CallCount("C_GetSlotList"), 2u);
    EXPECT_EQ(control.CallCount("C_OpenSession"), 1u);
    EXPECT_EQ(control.CallCount("C_FindObjectsInit"), 1u);
    EXPECT_EQ(control.CallCount("C_FindObjects"), 1u);
    EXPECT_EQ(control.CallCount("C_FindObjectsFinal"), 1u);
    EXPECT_EQ(control.CallCount("C_GetAttributeValue"), objects);
    EXPECT_EQ(control.CallCount("C_CloseSession"), 1u);
    EXPECT_EQ(control.CallTotal(), 2 + slots + 4 + objects + 1);
    // The probes come after the snapshot, which ends with the old
    // snapshot's close: nothing of theirs reaches the token.
    EXPECT_EQ(control.CallName(control.CallTotal()), "C_CloseSession");
    control.Reset();
  }
}

// A certificate longer than its first buffer costs its object two calls
// more (its length, then its value), and is judged as any other.
TEST_F(CryptListFault, CertificateLongerThanItsFirstBufferIsReadAgainAlone) {
  const BuiltToken token = tokens_.AddToken({"T", {Pair("big", {1}), Pair("plain", {2})}});
  testkit::SubjectName subject{{"CN", "big"}};
  for (int i = 0; i < 150; ++i)
    subject.emplace_back("OU", std::string(64, static_cast<char>('a' + i % 26)));
  const Bytes big = TokenDir::IssueCertificate(token.publicKeyInfo[0], subject);
  ASSERT_GT(big.size(), 8192u);
  ordavik::testkit::AddObject("T", {ExtraObject::Kind::Certificate, {1}, "big", big});
  ASSERT_EQ(Providers().size(), 1u);
  FaultControl control;
  control.Reset();
  EXPECT_EQ(ListAsTheProgramDoes(u"softhsm2"),
            std::vector<std::string>{ordavik::testkit::ContainerName("T", "plain")});
  EXPECT_EQ(control.CallCount("C_GetAttributeValue"), 3u + 2u);
  control.Reset();
  // Opened later, the pair's certificate is the one written, byte for byte.
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, ContainerName("T", "big").c_str(), u"softhsm2",
                                   PROV_RSA_FULL, 0));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
  std::vector<BYTE> der(big.size());
  DWORD bytes = static_cast<DWORD>(der.size());
  EXPECT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &bytes, 0));
  EXPECT_EQ(Bytes(der.begin(), der.begin() + bytes), big);
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

// Past the containers a listing examines, the calls still grow only with the
// objects the search gives: the certificates of the pairs after the 255th
// container cost no call of their own, and such a pair, opened later by
// name, still answers its certificate.
TEST_F(CryptListFault, CallsPastTheExaminedContainersGrowOnlyWithTheObjects) {
  TokenLayout layout = testkit::ExchangeContainers("T", 300);
  for (std::size_t i = 290; i < layout.pairs.size(); ++i) layout.pairs[i].withCertificate = true;
  tokens_.AddToken(layout);
  const std::vector<std::string> listed = ListAsTheProgramDoes(u"softhsm2");  // loads the module
  EXPECT_EQ(listed.size(), 255u);
  FaultControl control;
  control.Reset();
  EXPECT_EQ(ListAsTheProgramDoes(u"softhsm2"), listed);
  const unsigned long objects = 300 + 10;
  const unsigned long batches = objects / 256 + 1;
  EXPECT_EQ(control.CallCount("C_GetAttributeValue"), objects);
  EXPECT_EQ(control.CallCount("C_FindObjects"), batches);
  EXPECT_EQ(control.CallTotal(),
            2 + control.CallCount("C_GetTokenInfo") + 3 + batches + objects + 1);
  control.Reset();
  EXPECT_THAT(
      ProbePair(u"softhsm2", ordavik::testkit::ContainerName("T", "container 1295"), AT_KEYEXCHANGE)
          .certificate,
      IsCode(kOk));
  EXPECT_THAT(
      ProbePair(u"softhsm2", ordavik::testkit::ContainerName("T", "container 1289"), AT_KEYEXCHANGE)
          .certificate,
      IsCode(SCARD_E_NO_SUCH_CERTIFICATE));
}

// ---- the end of the process ------------------------------------------------------

// ShutdownCryptLayer ends everything: the handles still alive are forgotten
// (their sessions closed), every module is finalised and released, a second
// call does nothing, and a later call loads the modules afresh.
TEST_F(CryptListFault, ShutdownFinalisesEveryModuleAndForgetsLiveHandles) {
  tokens_.AddToken({"Tok", {Pair("k", {1}, KeyClass::Exchange)}});
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, u"\\\\.\\Tok\\k", u"softhsm2", PROV_RSA_FULL, 0));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
  ASSERT_EQ(ordavik::crypt::LiveHandleCount(), 2u);
  FaultControl control;
  control.Reset();

  ordavik::crypt::ShutdownCryptLayer();
  EXPECT_EQ(ordavik::crypt::LiveHandleCount(), 0u);
  EXPECT_EQ(control.CallCount("C_Finalize"), 1u);
  EXPECT_GE(control.CallCount("C_CloseSession"), 1u) << "the snapshot's session stayed open";
  EXPECT_FALSE(CryptDestroyKey(key));
  EXPECT_THAT(GetLastError(), IsCode(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CryptReleaseContext(prov, 0));
  EXPECT_THAT(GetLastError(), IsCode(ERROR_INVALID_HANDLE));

  ordavik::crypt::ShutdownCryptLayer();
  EXPECT_EQ(control.CallCount("C_Finalize"), 1u) << "a second shutdown finalised again";

  control.Reset();
  EXPECT_EQ(Containers(u"softhsm2"), std::vector<std::string>{"\\\\.\\Tok\\k"});
  EXPECT_EQ(control.CallCount("C_Initialize"), 1u);
}

// The process ends cleanly once the crypt layer has read a SoftHSM2 token, with
// ShutdownCryptLayer and without it: without it the modules stay loaded to the
// end, but nothing of the layer calls into one from a static destructor (by
// then the module's own static objects may be gone). Each run is a child
// process that lists the token, leaving the provider's snapshot with its open
// session behind, and calls exit(0).
TEST_F(CryptListSoftHsm, ProcessEndsCleanlyWithOrWithoutShutdown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tokens_.AddToken({"Tok", {Pair("k", {1}, KeyClass::Exchange)}});
  const auto useThenExit = [](bool shutdown) {
    if (Containers(u"softhsm2").size() != 1) std::_Exit(3);
    if (shutdown) ordavik::crypt::ShutdownCryptLayer();
    std::exit(0);
  };
  for (int run = 0; run < 5; ++run) {
    EXPECT_EXIT(useThenExit(false), ::testing::ExitedWithCode(0), "")
        << "without ShutdownCryptLayer, run " << run;
  }
  for (int run = 0; run < 2; ++run) {
    EXPECT_EXIT(useThenExit(true), ::testing::ExitedWithCode(0), "")
        << "after ShutdownCryptLayer, run " << run;
  }
}

}  // namespace
}  // namespace ordavik::crypt_test
