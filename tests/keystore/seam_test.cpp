// SPDX-License-Identifier: Apache-2.0
// What the dialog asks of the crypt layer, seen from between the two: failures
// no token can cause (the crypt layer answers provider enumeration, the verify
// context and its release without asking a module), failures at each step of
// a write, and which key pairs the listing probes. This test executable is
// linked with --wrap for those calls, so a test can make one fail with a code
// of its choosing, or record it, while every call still goes to the real key
// store over a real SoftHSM2 token.
#include <QLineEdit>

#include <functional>
#include <optional>
#include <vector>

#include "testkit/faultmod.h"
#include "tests/app/program_harness.h"

namespace {

// Which wrapped call fails next, and with which code.
struct Injected {
  std::optional<DWORD> enumProviders;  // fails at this index...
  DWORD enumProvidersIndex = 0;
  std::optional<DWORD> verifyContext;
  std::optional<DWORD> releaseVerifyContext;
  HCRYPTPROV verifyHandle = 0;
  // The n-th CryptGetUserKey / CryptExportPublicKeyInfo call (1 = the first
  // after arming) fails with the code instead of reaching the crypt layer.
  std::optional<DWORD> userKey;
  int userKeyAt = 0, userKeyCalls = 0;
  std::optional<DWORD> exportKey;
  int exportKeyAt = 0, exportKeyCalls = 0;
};
Injected g_inject;

// Key specifications asked for, in order, while recording.
bool g_recordProbes = false;
std::vector<DWORD> g_probes;

}  // namespace

extern "C" {
BOOL __real_CryptEnumProvidersW(DWORD, DWORD*, DWORD, DWORD*, LPWSTR, DWORD*);
BOOL __real_CryptAcquireContextW(HCRYPTPROV*, LPCWSTR, LPCWSTR, DWORD, DWORD);
BOOL __real_CryptReleaseContext(HCRYPTPROV, DWORD);
BOOL __real_CryptGetUserKey(HCRYPTPROV, DWORD, HCRYPTKEY*);
BOOL __real_CryptExportPublicKeyInfo(HCRYPTPROV, DWORD, DWORD, CERT_PUBLIC_KEY_INFO*, DWORD*);

BOOL __wrap_CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key) {
  if (g_recordProbes) g_probes.push_back(keySpec);
  if (g_inject.userKey && ++g_inject.userKeyCalls == g_inject.userKeyAt) {
    SetLastError(*g_inject.userKey);
    return FALSE;
  }
  return __real_CryptGetUserKey(prov, keySpec, key);
}

BOOL __wrap_CryptExportPublicKeyInfo(HCRYPTPROV prov, DWORD keySpec, DWORD encoding,
                                     CERT_PUBLIC_KEY_INFO* info, DWORD* bytes) {
  if (g_inject.exportKey && ++g_inject.exportKeyCalls == g_inject.exportKeyAt) {
    SetLastError(*g_inject.exportKey);
    return FALSE;
  }
  return __real_CryptExportPublicKeyInfo(prov, keySpec, encoding, info, bytes);
}

BOOL __wrap_CryptEnumProvidersW(DWORD index, DWORD* reserved, DWORD flags, DWORD* type, LPWSTR name,
                                DWORD* bytes) {
  if (g_inject.enumProviders && index == g_inject.enumProvidersIndex) {
    SetLastError(*g_inject.enumProviders);
    return FALSE;
  }
  return __real_CryptEnumProvidersW(index, reserved, flags, type, name, bytes);
}

BOOL __wrap_CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD type,
                                 DWORD flags) {
  const bool verify = flags == CRYPT_VERIFYCONTEXT;
  if (verify && g_inject.verifyContext) {
    SetLastError(*g_inject.verifyContext);
    return FALSE;
  }
  const BOOL ok = __real_CryptAcquireContextW(prov, container, provider, type, flags);
  if (ok && verify) g_inject.verifyHandle = *prov;
  return ok;
}

// The handle is really released (nothing may stay behind); only the answer
// is a failure.
BOOL __wrap_CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  const BOOL ok = __real_CryptReleaseContext(prov, flags);
  if (ok && prov == g_inject.verifyHandle && g_inject.releaseVerifyContext) {
    SetLastError(*g_inject.releaseVerifyContext);
    return FALSE;
  }
  return ok;
}
}

namespace ordavik::program_test {
namespace {

class ListingFaultTest : public ProgramTest {
 protected:
  void SetUp() override {
    tokens_.AddToken({"T", {Pair("a", 1, KeyClass::Exchange), Pair("b", 2, KeyClass::Exchange)}});
  }
  void TearDown() override {
    g_inject = {};
    ProgramTest::TearDown();
  }
  // Through the pass-through module, so a test can also fail a token call.
  TokenDir tokens_{TokenDir::Module::FaultModule};
};

struct ListingFaultCase {
  const char* name;
  std::function<void()> inject;
  const char* operation;
  DWORD code;
  int providerRows;
};

void PrintTo(const ListingFaultCase& c, std::ostream* out) { *out << c.name; }

class ListingFaultTable : public ListingFaultTest,
                          public ::testing::WithParamInterface<ListingFaultCase> {};

// Each failure is reported once with its operation name and code, and leaves
// the lists as the listing's failure rules say; nothing stays held.
TEST_P(ListingFaultTable, IsReportedAndEmptiesTheRightLists) {
  const ListingFaultCase& c = GetParam();
  Open();
  ASSERT_EQ(Rows(IDC_CONTAINER_LIST).size(), 2);
  c.inject();
  Click(IDC_REFRESH);
  EXPECT_EQ(Rows(IDC_PROVIDER_LIST).size(), c.providerRows);
  EXPECT_TRUE(Rows(IDC_CONTAINER_LIST).isEmpty());
  EXPECT_EQ(dlg().m_containerList.GetCurSel(), LB_ERR);
  ExpectFailure(EnglishReport(QString::fromUtf8(c.operation), c.code));
}

const ListingFaultCase kListingFaultCases[] = {
    {.name = "EnumProvidersFirst",
     .inject = [] { g_inject.enumProviders = NTE_FAIL; },
     .operation = "CryptEnumProviders",
     .code = NTE_FAIL,
     .providerRows = 0},
    {.name = "EnumProvidersSecond",
     .inject =
         [] {
           g_inject.enumProviders = NTE_PROVIDER_DLL_FAIL;
           g_inject.enumProvidersIndex = 1;
         },
     .operation = "CryptEnumProviders",
     .code = NTE_PROVIDER_DLL_FAIL,
     .providerRows = 0},
    {.name = "VerifyContext",
     .inject = [] { g_inject.verifyContext = NTE_PROVIDER_DLL_FAIL; },
     .operation = "CryptAcquireContext",
     .code = NTE_PROVIDER_DLL_FAIL,
     .providerRows = 1},
    {.name = "ReleaseAfterAllContainers",
     .inject = [] { g_inject.releaseVerifyContext = ERROR_INVALID_HANDLE; },
     .operation = "CryptReleaseContext",
     .code = ERROR_INVALID_HANDLE,
     .providerRows = 1},
};

INSTANTIATE_TEST_SUITE_P(Listing, ListingFaultTable, ::testing::ValuesIn(kListingFaultCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A failure inside the enumeration followed by a failed release: both are
// reported, in that order, so the status area shows the second; the row
// added before the first failure goes with the emptied list.
TEST_F(ListingFaultTest, ReleaseFailureAfterAProbeFailureShowsTheSecond) {
  Open();
  ASSERT_EQ(Rows(IDC_CONTAINER_LIST).size(), 2);

  // The second container's probe fails (a listing's probes are answered
  // from the snapshot it took, so the failure is injected at the call).
  const auto failSecondProbe = [] {
    g_inject.userKey = SCARD_W_REMOVED_CARD;
    g_inject.userKeyAt = 2;
    g_inject.userKeyCalls = 0;
  };
  // The probe failure alone: reported, the first container kept.
  failSecondProbe();
  Click(IDC_REFRESH);
  EXPECT_EQ(g_inject.userKeyCalls, 2) << "the walk went on after the failed probe";
  g_inject = {};
  EXPECT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "a")});
  ExpectFailure(EnglishReport(QStringLiteral("CryptGetUserKey"), SCARD_W_REMOVED_CARD));

  // The same failure followed by a failed release.
  failSecondProbe();
  g_inject.releaseVerifyContext = NTE_FAIL;
  Click(IDC_REFRESH);
  EXPECT_EQ(g_inject.userKeyCalls, 2) << "the walk went on after the failed probe";
  g_inject = {};

  EXPECT_TRUE(Rows(IDC_CONTAINER_LIST).isEmpty());
  ExpectFailure(EnglishReport(QStringLiteral("CryptReleaseContext"), NTE_FAIL));

  // With the faults gone, a refresh lists both again and keeps the report.
  Click(IDC_REFRESH);
  EXPECT_EQ(Rows(IDC_CONTAINER_LIST).size(), 2);
  ExpectFailure(EnglishReport(QStringLiteral("CryptReleaseContext"), NTE_FAIL));
}

// The signature pair is probed only when the exchange probe did not list the
// container: no exchange pair, or one that already has a certificate.
TEST(ListingProbes, SignaturePairIsProbedOnlyWhenTheExchangePairDoesNotList) {
  TokenDir tokens;
  tokens.AddToken({"T",
                   {Pair("a-both-free", 1, KeyClass::Exchange, false),
                    Pair("a-both-free", 2, KeyClass::Signature, false),
                    Pair("b-exchange-taken", 3, KeyClass::Exchange, true),
                    Pair("b-exchange-taken", 4, KeyClass::Signature, false),
                    Pair("c-signature-only", 5, KeyClass::Signature, false)}});
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
  GOrdavik_Dlg dlg;
  theApp.m_pMainWnd = &dlg;
  g_probes.clear();
  g_recordProbes = true;
  ASSERT_TRUE(dlg.Create(IDD_MAIN, nullptr));
  g_recordProbes = false;

  EXPECT_EQ(g_probes, (std::vector<DWORD>{AT_KEYEXCHANGE, AT_KEYEXCHANGE, AT_SIGNATURE,
                                          AT_KEYEXCHANGE, AT_SIGNATURE}));
  EXPECT_EQ(dlg.m_containerList.GetCount(), 3);
  dlg.DestroyWindow();
  theApp.m_pMainWnd = nullptr;
  EXPECT_EQ(ordavik::crypt::LiveHandleCount(), 0u);
}

struct WriteStepCase {
  const char* name;
  bool bothPairs;  // the container holds both pairs (the question comes first)
  std::function<void()> inject;
  const char* operation;
  DWORD code;
};

void PrintTo(const WriteStepCase& c, std::ostream* out) { *out << c.name; }

class WriteStepTable : public ProgramTest, public ::testing::WithParamInterface<WriteStepCase> {
 protected:
  void TearDown() override {
    g_inject = {};
    ProgramTest::TearDown();
  }
  TokenDir tokens_;
};

// A write that fails at any step before the store reports that step once,
// stores nothing, releases everything it held and rebuilds the lists.
TEST_P(WriteStepTable, IsReportedOnceAndLeavesNothingBehind) {
  const WriteStepCase& c = GetParam();
  std::vector<PairLayout> pairs{Pair("w", 7, KeyClass::Exchange)};
  if (c.bothPairs) pairs.push_back(Pair("w", 8, KeyClass::Signature));
  const auto token = tokens_.AddToken({"W", pairs});
  const auto file = tokens_.WriteFile(
      "w.cer", ordavik::testkit::TokenDir::IssueCertificate(token.publicKeyInfo[0]));
  GOrdavik_Dlg& d = Open();
  ASSERT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("W", "w")});
  Control<QLineEdit>(IDC_CERT_PATH)->setText(QString::fromStdString(file.string()));

  c.inject();
  ui::BoxAnswerer answer(IDYES);
  Click(IDC_WRITE_CERT);
  g_inject = {};

  ExpectFailure(EnglishReport(QString::fromUtf8(c.operation), c.code));
  for (const auto& object :
       ordavik::testkit::ReadTokenObjects(ordavik::testkit::SoftHsmModulePath(), "W")) {
    EXPECT_NE(object.cls, 1u) << "a certificate was stored";
  }
  EXPECT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("W", "w")});
  EXPECT_EQ(d.m_containerList.GetCurSel(), 0);
}

const WriteStepCase kWriteStepCases[] = {
    {.name = "SignatureProbeFails",
     .bothPairs = true,
     .inject =
         [] {
           g_inject.userKey = SCARD_W_REMOVED_CARD;
           g_inject.userKeyAt = 2;
         },
     .operation = "CryptGetUserKey",
     .code = SCARD_W_REMOVED_CARD},
    {.name = "ChosenPairDoesNotOpen",
     .bothPairs = false,
     .inject =
         [] {
           g_inject.userKey = SCARD_W_REMOVED_CARD;
           g_inject.userKeyAt = 3;
         },
     .operation = "CryptGetUserKey",
     .code = SCARD_W_REMOVED_CARD},
    {.name = "ChosenOfTwoDoesNotOpen",
     .bothPairs = true,
     .inject =
         [] {
           g_inject.userKey = NTE_FAIL;
           g_inject.userKeyAt = 3;
         },
     .operation = "CryptGetUserKey",
     .code = NTE_FAIL},
    {.name = "ExportSizeFails",
     .bothPairs = false,
     .inject =
         [] {
           g_inject.exportKey = NTE_BAD_KEY;
           g_inject.exportKeyAt = 1;
         },
     .operation = "CryptExportKey",
     .code = NTE_BAD_KEY},
    {.name = "ExportFails",
     .bothPairs = true,
     .inject =
         [] {
           g_inject.exportKey = NTE_FAIL;
           g_inject.exportKeyAt = 2;
         },
     .operation = "CryptExportKey",
     .code = NTE_FAIL},
};

INSTANTIATE_TEST_SUITE_P(Write, WriteStepTable, ::testing::ValuesIn(kWriteStepCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace ordavik::program_test
