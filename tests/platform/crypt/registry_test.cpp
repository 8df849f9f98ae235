// SPDX-License-Identifier: Apache-2.0
// p11-kit's registry as the crypt layer reads it beside p11-kit: layouts
// p11-kit refuses as a whole (and so does the layer), files it must not read,
// and the diagnostic log's module and token lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// The Win32 names of the layer under test already define TRUE and FALSE.
#define CK_DISABLE_TRUE_FALSE 1
#include <p11-kit/p11-kit.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypt/diagnostics.h"
#include "testkit/codes.h"
#include "testkit/faultmod.h"
#include "testkit/modules.h"
#include "tests/platform/crypt/calls.h"
#include "tests/platform/crypt/log_capture.h"

using ordavik::testkit::IsCode;

namespace ordavik::crypt_test {
namespace {

namespace fs = std::filesystem;
using ordavik::crypt::LogArea;
using ordavik::testkit::ModuleRegistry;
using ::testing::HasSubstr;

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ASSERT_TRUE(out.good()) << path;
}

// ---- registry layouts -----------------------------------------------------------

struct LayoutCase {
  const char* what;
  // Builds the layout beside a registered SoftHSM2 ("softhsm2.module").
  std::function<void(const ModuleRegistry&)> make;
  // nullptr: the registry is taken and lists `providers`. Otherwise it is
  // refused, and the log's refusal line holds this (p11-kit's own words
  // where p11-kit is asked).
  const char* refusal;
  std::vector<std::u16string> providers = {};
  // False where p11-kit must not be handed the registry: it would wait
  // forever on a FIFO, or map and scan a huge file.
  bool askP11Kit = true;
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.what; }

class RegistryLayoutTest : public CryptLayerTest, public ::testing::WithParamInterface<LayoutCase> {
 protected:
  TokenDir tokens_;
};

fs::path ModuleFile(const ModuleRegistry& r, const std::string& name) {
  return r.dir() / "modules" / (name + ".module");
}

// Each layout gives the outcome p11-kit gives it (asked here directly with
// the same configuration), and the layer agrees: a refused registry lists no
// provider, every enumeration index fails with ORDAVIK_E_MODULE_REGISTRY, and
// the log carries why.
TEST_P(RegistryLayoutTest, AgreesWithP11Kit) {
  const LayoutCase& c = GetParam();
  tokens_.AddToken({"Tok", {Pair("k", {1})}});
  ModuleRegistry registry;
  registry.Add("softhsm2", {"module: " + ordavik::testkit::SoftHsmModulePath()});
  c.make(registry);

  if (c.askP11Kit) {
    CK_FUNCTION_LIST** list = p11_kit_modules_load(nullptr, 0);
    const char* given = p11_kit_message();
    const std::string message = given != nullptr ? given : "";
    EXPECT_EQ(list == nullptr, c.refusal != nullptr) << message;
    if (list == nullptr && c.refusal != nullptr) {
      EXPECT_THAT(message, HasSubstr(c.refusal));
    }
    // After a refusal p11-kit may keep the registry half-loaded until the
    // (empty) list of its next load is released.
    if (list == nullptr) list = p11_kit_modules_load(nullptr, 0);
    if (list != nullptr) p11_kit_modules_release(list);
  }

  LogCapture log;
  if (c.refusal == nullptr) {
    EXPECT_EQ(Providers(), c.providers);
    EXPECT_TRUE(log.Find(LogArea::Module, {"registry refused"}).empty());
  } else {
    for (const DWORD index : {0u, 1u}) {
      DWORD type = 0, bytes = 0;
      EXPECT_FALSE(CryptEnumProvidersW(index, nullptr, 0, &type, nullptr, &bytes));
      EXPECT_THAT(GetLastError(), IsCode(ORDAVIK_E_MODULE_REGISTRY));
    }
    HCRYPTPROV prov = 0;
    EXPECT_FALSE(
        CryptAcquireContextW(&prov, nullptr, u"softhsm2", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_THAT(GetLastError(), IsCode(NTE_KEYSET_NOT_DEF));
    if (prov != 0) CryptReleaseContext(prov, 0);
    const auto lines = log.Find(LogArea::Module, {"registry refused", c.refusal});
    EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.Lines(LogArea::Module));
  }
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RegistryLayoutTest,
    ::testing::Values(
        LayoutCase{"CommentsBlanksAndSpaces",
                   [](const ModuleRegistry& r) {
                     WriteText(ModuleFile(r, "softhsm2"),
                               "# SoftHSM2\n\n   \t\n  module :  " +
                                   ordavik::testkit::SoftHsmModulePath() + "  \r\n#x\n");
                   },
                   nullptr,
                   {u"softhsm2"}},
        LayoutCase{"LineWithoutColon",
                   [](const ModuleRegistry& r) {
                     WriteText(ModuleFile(r, "other"), "module: /nonexistent/a.so\nno colon\n");
                   },
                   "invalid field line: no colon"},
        LayoutCase{"SectionHeader",
                   [](const ModuleRegistry& r) {
                     WriteText(ModuleFile(r, "other"), "[module]\nmodule: /nonexistent/a.so\n");
                   },
                   "unexpected section header"},
        LayoutCase{"PemBlock",
                   [](const ModuleRegistry& r) {
                     WriteText(ModuleFile(r, "other"),
                               "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
                   },
                   "unexpected pem block"},
        LayoutCase{"DanglingSymlink",
                   [](const ModuleRegistry& r) {
                     fs::create_symlink("/nonexistent/gone.module", ModuleFile(r, "gone"));
                   },
                   "couldn't stat path"},
        LayoutCase{"CriticalModuleThatDoesNotLoad",
                   [](const ModuleRegistry& r) {
                     r.Add("needed", {"module: /nonexistent/libneeded.so", "critical: yes"});
                   },
                   "marked as critical"},
        LayoutCase{"SystemConfigurationIsADirectory",
                   [](const ModuleRegistry& r) {
                     fs::remove(r.dir() / "pkcs11.conf");
                     fs::create_directory(r.dir() / "pkcs11.conf");
                   },
                   "Is a directory"},
        // A file nobody can open, root included: a socket.
        LayoutCase{"ModuleFileThatCannotBeOpened",
                   [](const ModuleRegistry& r) {
                     const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                     ASSERT_GE(fd, 0);
                     sockaddr_un address{};
                     address.sun_family = AF_UNIX;
                     const std::string path = ModuleFile(r, "sock").string();
                     ASSERT_LT(path.size(), sizeof address.sun_path);
                     path.copy(address.sun_path, path.size());
                     EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                     close(fd);
                   },
                   "No such device or address"},
        LayoutCase{"InvalidUserConfigMode",
                   [](const ModuleRegistry& r) {
                     WriteText(r.dir() / "pkcs11.conf", "user-config: sometimes\n");
                   },
                   "invalid mode for 'user-config': sometimes"},
        // A module that does not load, without critical: p11-kit drops it, the
        // list shows it.
        LayoutCase{"ModuleThatDoesNotLoad",
                   [](const ModuleRegistry& r) { r.Add("gone", {"module: /nonexistent/a.so"}); },
                   nullptr,
                   {u"gone", u"softhsm2"}},
        // A repeated key's last value wins: enabled for this program, so the
        // module (which does not load) is listed; were the first value taken,
        // it would not be.
        LayoutCase{"RepeatedKeyLastWins",
                   [](const ModuleRegistry& r) {
                     r.Add("twice", {"module: /nonexistent/a.so", "enable-in: another-program",
                                     std::string("enable-in: ") + program_invocation_short_name});
                   },
                   nullptr,
                   {u"softhsm2", u"twice"}},
        // Not read: p11-kit sees a device's size, 0, and so an empty file. Read
        // as a stream it never ends; its first MiB would be a line without a
        // colon.
        LayoutCase{
            "SymlinkToDevZero",
            [](const ModuleRegistry& r) { fs::create_symlink("/dev/zero", ModuleFile(r, "zero")); },
            nullptr,
            {u"softhsm2"}},
        LayoutCase{"SymlinkToAFolder",
                   [](const ModuleRegistry& r) {
                     fs::create_directory(r.dir() / "folder");
                     fs::create_directory_symlink(r.dir() / "folder", ModuleFile(r, "folder"));
                   },
                   nullptr,
                   {u"softhsm2"}},
        // p11-kit's open would wait for a writer for ever; the layer refuses
        // the registry without handing it over.
        LayoutCase{"Fifo",
                   [](const ModuleRegistry& r) {
                     ASSERT_EQ(mkfifo(ModuleFile(r, "fifo").c_str(), 0600), 0);
                   },
                   "a FIFO",
                   {},
                   false},
        // 1 TiB of nothing (a sparse file): refused from its size alone, so the
        // test ends at once.
        LayoutCase{"FileAboveTheCap",
                   [](const ModuleRegistry& r) {
                     const fs::path path = ModuleFile(r, "huge");
                     WriteText(path, "");
                     std::error_code ec;
                     fs::resize_file(path, std::uintmax_t{1} << 40, ec);
                     if (ec) fs::resize_file(path, std::uintmax_t{1} << 31);
                   },
                   "more than the 1048576 a configuration file may hold",
                   {},
                   false}),
    [](const auto& param) { return std::string(param.param.what); });

// ---- the diagnostic log -----------------------------------------------------------

class DiagnosticLogTest : public CryptLayerTest {
 protected:
  TokenDir tokens_{TokenDir::Module::FaultModule};
};

// Module lines: each load, with p11-kit's own message for one that does not
// load; each start, with the module's answer for one that does not start.
// Token lines: slot, label, result, pairs found, and a read that fails.
TEST_F(DiagnosticLogTest, NamesEveryModuleAndTokenRead) {
  tokens_.AddToken({"Tok", {Pair("a", {1}), Pair("b", {2}, KeyClass::Signature)}});
  const std::string fault = ordavik::testkit::FaultModulePath();
  ScopedEnv modules("ORDAVIK_PKCS11_MODULES",
                    "softhsm2=" + fault + ";gone=/nonexistent/libgone-pkcs11.so");
  LogCapture log;
  ASSERT_EQ(Providers(), (std::vector<std::u16string>{u"softhsm2", u"gone"}));
  EXPECT_EQ(log.Find(LogArea::Module, {"\"softhsm2\"", "loaded from " + fault}).size(), 1u);
  // p11-kit's message names the file and dlopen's reason.
  EXPECT_EQ(log.Find(LogArea::Module, {"\"gone\"", "/nonexistent/libgone-pkcs11.so did not load",
                                       "cannot open shared object file"})
                .size(),
            1u)
      << ::testing::PrintToString(log.Lines(LogArea::Module));
  // Listing starts nothing.
  EXPECT_TRUE(log.Find(LogArea::Module, {"start"}).empty());

  EXPECT_EQ(Containers(u"softhsm2").size(), 2u);
  EXPECT_EQ(log.Find(LogArea::Module, {"\"softhsm2\"", "started"}).size(), 1u);
  const auto read =
      log.Find(LogArea::Token, {"\"softhsm2\"", "token \"Tok\" read: CKR_OK", ", 2 key pairs"});
  ASSERT_EQ(read.size(), 1u) << ::testing::PrintToString(log.Lines(LogArea::Token));
  EXPECT_THAT(read[0], HasSubstr("slot "));

  FaultControl control;
  control.Reset();
  control.FailCall("C_FindObjectsInit", 1, 0x30 /* CKR_DEVICE_ERROR */);
  Containers(u"softhsm2");
  control.Reset();
  EXPECT_EQ(log.Find(LogArea::Token, {"token \"Tok\" read: CKR_DEVICE_ERROR"}).size(), 1u)
      << ::testing::PrintToString(log.Lines(LogArea::Token));

  HCRYPTPROV prov = 0;
  EXPECT_FALSE(CryptAcquireContextW(&prov, nullptr, u"gone", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(log.Find(LogArea::Module, {"\"gone\"", "not started"}).size(), 1u);
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
}

// A module that loads and refuses to start: its C_Initialize answer by name.
TEST_F(DiagnosticLogTest, NamesTheAnswerOfAModuleThatDoesNotStart) {
  tokens_.AddToken({"Tok", {Pair("a", {1})}});
  ScopedEnv faults("ORDAVIK_FAULT_PLAN", "C_Initialize:1:0x30");
  LogCapture log;
  HCRYPTPROV prov = 0;
  EXPECT_FALSE(
      CryptAcquireContextW(&prov, nullptr, u"softhsm2", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_THAT(GetLastError(), IsCode(ORDAVIK_E_START_DEVICE_ERROR));
  EXPECT_EQ(
      log.Find(LogArea::Module, {"\"softhsm2\"", "did not start: C_Initialize CKR_DEVICE_ERROR"})
          .size(),
      1u)
      << ::testing::PrintToString(log.Lines(LogArea::Module));
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
}

// An area switched off gets no line; the others still do.
TEST_F(DiagnosticLogTest, AnAreaSwitchedOffGetsNothing) {
  tokens_.AddToken({"Tok", {Pair("a", {1})}});
  LogCapture log({LogArea::Module});
  EXPECT_EQ(Containers(u"softhsm2").size(), 1u);
  EXPECT_FALSE(log.Lines(LogArea::Module).empty());
  EXPECT_TRUE(log.Lines(LogArea::Token).empty());
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
}

// What the hook hands a sink: every line escaped, so that text from a token
// or a file cannot end the line or write over it, and no two texts give the
// same line (a literal backslash-n stays apart from a newline).
TEST(DiagnosticLogEscaping, EveryLineReachesTheSinkEscaped) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"module \"softhsm2\": started", "module \"softhsm2\": started"},
      {"T\nordavik.pkcs11.write: stored", "T\\nordavik.pkcs11.write: stored"},
      {"a\\nb", "a\\\\nb"},
      {"\r\t", "\\r\\t"},
      {"\x1b[2J\x1b[Gx", "\\x1b[2J\\x1b[Gx"},
      {"\\x1b", "\\\\x1b"},
      {std::string("a\0b\x01\x1f\x7f", 6), "a\\x00b\\x01\\x1f\\x7f"},
      {"U\xff\xfe", "U\\xff\\xfe"},
      {"\xc3(", "\\xc3("},                           // truncated
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"end \xe2\x82", "end \\xe2\\x82"},            // cut at the end
      {"\xc2\x85", "\\u0085"},                       // NEL, a C1 control
      {"a\xe2\x80\xa8z", "a\\u2028z"},               // line separator
      {"\xe2\x80\xae"
       "abc\xe2\x81\xa9",
       "\\u202eabc\\u2069"},                                      // bidirectional controls
      {"\xd0\xa2\xd0\xbe\xd0\xba \xe2\x82\xac \xf0\x9f\x94\x91",  // Cyrillic, euro, emoji
       "\xd0\xa2\xd0\xbe\xd0\xba \xe2\x82\xac \xf0\x9f\x94\x91"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    EXPECT_EQ(ordavik::crypt::detail::EscapeLogText(c.text), c.logged)
        << ::testing::PrintToString(c.text);
    ordavik::crypt::detail::Log(LogArea::Token, c.text);
    ordavik::crypt::detail::LogLazy(LogArea::Write, [&c] { return c.text; });
  }
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.logged);
  EXPECT_EQ(log.Lines(LogArea::Token), expected);
  EXPECT_EQ(log.Lines(LogArea::Write), expected);
}

}  // namespace
}  // namespace ordavik::crypt_test
