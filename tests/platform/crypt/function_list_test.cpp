// SPDX-License-Identifier: Apache-2.0
// Modules whose function lists lack entries, registered with p11-kit ahead of
// a working SoftHSM2: the list is checked before anyone calls through it, a
// module without a function every listing needs is listed and does not
// start, and one without a write function starts with read-only tokens.
// Each list comes from a copy of the fault module of its own, loaded once
// with ORDAVIK_FAULT_MISSING naming the entries it leaves out.
#define CK_DISABLE_TRUE_FALSE 1
#include <p11-kit/pkcs11.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/crypt/diagnostics.h"
#include "platform/crypt/testing.h"
#include "platform/crypt/wincrypt.h"
#include "platform/win32/codes.h"
#include "testkit/codes.h"
#include "testkit/faultmod.h"
#include "testkit/modules.h"
#include "testkit/scoped_env.h"
#include "testkit/token.h"
#include "tests/platform/crypt/calls.h"
#include "tests/platform/crypt/log_capture.h"

using ordavik::testkit::DescribeCode;
using ordavik::testkit::IsCode;

namespace ordavik::crypt_test {
namespace {

namespace fs = std::filesystem;
using ordavik::crypt::LogArea;
using ordavik::testkit::ModuleRegistry;

// A copy of the fault module in a folder of its own, whose list leaves out
// `missing` once loaded; registered as "holes" ahead of SoftHSM2.
class Holes : public CryptLayerTest {
 protected:
  void Register(const std::string& missing) {
    copy_ = tokens_.dir() / ("libholes-" + missing + ".so");
    fs::copy_file(ordavik::testkit::FaultModulePath(), copy_);
    missing_.emplace("ORDAVIK_FAULT_MISSING", missing);
    registry_.Add("holes", {"module: " + copy_.string(), "priority: 9"});
    registry_.Add("softhsm2", {"module: " + ordavik::testkit::SoftHsmModulePath()});
  }

  TokenDir tokens_;
  ModuleRegistry registry_;
  fs::path copy_;
  std::optional<ScopedEnv> missing_;
};

// Each entry a listing calls through, p11-kit's start and end included.
class ListingEntry : public Holes, public ::testing::WithParamInterface<const char*> {};

TEST_P(ListingEntry, LeavesTheModuleListedAndNotStarted) {
  tokens_.AddToken({"Local", {Pair("k", {1})}});
  Register(GetParam());
  LogCapture log({LogArea::Module});
  ASSERT_EQ(Providers(), (std::vector<std::u16string>{u"holes", u"softhsm2"}));
  HCRYPTPROV prov = 0;
  EXPECT_FALSE(CryptAcquireContextW(&prov, nullptr, u"holes", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_THAT(GetLastError(), IsCode(ORDAVIK_E_START_MISSING_FUNCTION));
  // The other provider is reached, and the end finalises only what started.
  EXPECT_EQ(Containers(u"softhsm2"), std::vector<std::string>{"\\\\.\\Local\\k"});
  EXPECT_THAT(log.Lines(LogArea::Module),
              ::testing::Contains(
                  ::testing::AllOf(::testing::HasSubstr("\"holes\""),
                                   ::testing::HasSubstr(std::string("lacks ") + GetParam()))));
}

INSTANTIATE_TEST_SUITE_P(Table, ListingEntry,
                         ::testing::Values("C_Initialize", "C_Finalize", "C_GetInfo",
                                           "C_GetSlotList", "C_GetTokenInfo", "C_OpenSession",
                                           "C_CloseSession", "C_FindObjectsInit", "C_FindObjects",
                                           "C_FindObjectsFinal", "C_GetAttributeValue"),
                         [](const auto& entry) { return std::string(entry.param); });

// Each entry only a write calls: the module starts and lists its tokens'
// pairs, which take no certificate; a write is refused with its own code and
// the token is as it was.
class WritingEntry : public Holes, public ::testing::WithParamInterface<const char*> {};

TEST_P(WritingEntry, MakesItsTokensReadOnly) {
  const BuiltToken built = tokens_.AddToken({"Local", {Pair("k", {1})}});
  Register(GetParam());
  ASSERT_THAT(OpenCode(u"holes"), IsCode(kOk));
  const std::string container = "\\\\.\\Local\\k";
  ASSERT_EQ(Containers(u"holes"), std::vector<std::string>{container});
  EXPECT_THAT(CertificateCode(u"holes", container, AT_KEYEXCHANGE), IsCode(NTE_BAD_TYPE));
  const Bytes cert = TokenDir::IssueCertificate(built.publicKeyInfo[0], "refused");
  EXPECT_THAT(WriteCertificate(u"holes", container, AT_KEYEXCHANGE, cert),
              IsCode(ORDAVIK_E_MODULE_CANNOT_WRITE));
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
  EXPECT_TRUE(ordavik::testkit::Certificates("Local").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, WritingEntry,
                         ::testing::Values("C_CreateObject", "C_DestroyObject", "C_Login",
                                           "C_Logout"),
                         [](const auto& entry) { return std::string(entry.param); });

}  // namespace
}  // namespace ordavik::crypt_test
