// SPDX-License-Identifier: Apache-2.0
// The program as a process of its own (ordavik_driven: the program's own
// main() and AfxWinMain, its buttons pressed by tests/app/driver.cpp), on the
// offscreen platform over real tokens: what it writes to standard error, and
// how it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/modules.h"
#include "testkit/token.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ordavik::testkit::P11KitServer;
using ordavik::testkit::Pair;
using ordavik::testkit::TokenDir;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits (polling) until `done` holds; false when it still does not after a
// minute, so that a broken run fails instead of hanging.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One run of the program in a folder of its own (its standard error and the
// driver's files), with the test's environment changed by `env` (an empty
// value removes the variable).
class ProgramRun {
 public:
  explicit ProgramRun(const std::map<std::string, std::string>& env) {
    std::string pattern = fs::temp_directory_path().string() + "/ordavik-run-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!env.contains(name)) environment.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (!value.empty()) environment.push_back(name + "=" + value);
    }
    environment.push_back("ORDAVIK_DRIVER_DIR=" + dir_.string());

    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = ORDAVIK_DRIVEN;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(err));
  }

  ~ProgramRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The dialog's state as the driver wrote it to `name` ("shown",
  // "refreshed"), once it is there.
  std::string State(const std::string& name) {
    EXPECT_TRUE(WaitFor([&] { return fs::exists(dir_ / name) || Ended(); }))
        << "the driver wrote no " << name;
    return ReadText(dir_ / name);
  }

  // Lets the driver press Refresh (then Exit).
  void Refresh() { std::ofstream(dir_ / "refresh") << "go\n"; }

  // Waits for the end; the wait status.
  int Finish() {
    EXPECT_TRUE(WaitFor([&] { return Ended(); })) << "the program did not end";
    return status_;
  }

  std::string Stderr() const { return ReadText(dir_ / "stderr"); }

  // The kernel's /proc/<pid>/<file> of the running program.
  std::string Proc(const std::string& file) const {
    return ReadText(fs::path("/proc") / std::to_string(pid_) / file);
  }

 private:
  bool Ended() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// The diagnostic log is off unless Qt's logging rules turn it on; on, it
// names the module that did not load with p11-kit's own message, the one that
// started, and the token read.
TEST(ProgramProcess, DiagnosticLogOnlyWhenAskedFor) {
  TokenDir tokens;
  tokens.AddToken({"Tok", {Pair("a", 1), Pair("b", 2)}});
  const std::string modules =
      "softhsm2=" + ordavik::testkit::SoftHsmModulePath() + ";gone=/nonexistent/libgone-pkcs11.so";
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "QT_LOGGING_RULES=ordavik.*=true" : "no logging rules");
    std::string err;
    {
      ProgramRun run({{"ORDAVIK_PKCS11_MODULES", modules},
                      {"QT_LOGGING_RULES", on ? "ordavik.*=true" : ""},
                      {"QT_QPA_PLATFORM", "offscreen"},
                      {"DISPLAY", ""}});
      const std::string shown = run.State("shown");
      EXPECT_NE(shown.find("containers: \\\\.\\Tok\\a|\\\\.\\Tok\\b"), std::string::npos) << shown;
      run.Refresh();
      const int status = run.Finish();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
      err = run.Stderr();
    }
    const std::vector<std::string> lines = {
        "ordavik.pkcs11.module: module \"gone\": /nonexistent/libgone-pkcs11.so did not load: "
        "couldn't load module: /nonexistent/libgone-pkcs11.so",
        "cannot open shared object file",
        "ordavik.pkcs11.module: module \"softhsm2\": started",
        "ordavik.pkcs11.token: module \"softhsm2\", slot ",
        ": token \"Tok\" read: CKR_OK, 2 key pairs",
    };
    for (const std::string& line : lines) {
      EXPECT_EQ(err.find(line) != std::string::npos, on) << line << "\nstderr:\n" << err;
    }
    if (!on) {
      EXPECT_EQ(err.find("ordavik."), std::string::npos) << err;
    }
  }
}

// The program may hold a PIN: from its start it leaves no core file (its
// limit, as the kernel shows it, is 0; the same call makes it non-dumpable,
// which test_win32 checks).
TEST(ProgramProcess, LeavesNoCoreFileFromItsStart) {
  TokenDir tokens;
  tokens.AddToken({"Tok", {Pair("a", 1)}});
  ProgramRun run({{"ORDAVIK_PKCS11_MODULES", "softhsm2=" + ordavik::testkit::SoftHsmModulePath()},
                  {"QT_QPA_PLATFORM", "offscreen"},
                  {"DISPLAY", ""}});
  run.State("shown");
  const std::string limits = run.Proc("limits");
  const std::size_t core = limits.find("Max core file size");
  ASSERT_NE(core, std::string::npos) << limits;
  std::istringstream line(limits.substr(core + std::strlen("Max core file size")));
  std::string soft, hard;
  line >> soft >> hard;
  EXPECT_EQ(soft, "0");
  EXPECT_EQ(hard, "0");
  run.Refresh();
  const int status = run.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
}

// A Wayland session whose compositor is gone (or whose qt6-wayland is
// missing) and no X server: the program ends with one line naming the Qt
// platforms it tried and status 1, not Qt's abort.
TEST(ProgramProcess, NoReachableWindowSystemEndsWithOneLine) {
  const std::string deadSocket =
      (fs::temp_directory_path() / ("ordavik-no-compositor-" + std::to_string(getpid()))).string();
  ASSERT_FALSE(fs::exists(deadSocket));
  const std::string program = fs::path(ORDAVIK_DRIVEN).filename().string();
  const struct {
    std::string platform;  // QT_QPA_PLATFORM; empty: unset
    std::string tried;
  } cases[] = {{"", "wayland, xcb"}, {"wayland", "wayland"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("QT_QPA_PLATFORM=" + c.platform);
    ProgramRun run({{"ORDAVIK_PKCS11_MODULES", "none=/nonexistent/libnone-pkcs11.so"},
                    {"WAYLAND_DISPLAY", deadSocket},
                    {"XDG_SESSION_TYPE", ""},
                    {"QT_QPA_PLATFORM", c.platform},
                    {"DISPLAY", ""}});
    const int status = run.Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << Describe(status);
    EXPECT_EQ(run.Stderr(),
              program + ": no window system could be reached (Qt platforms tried: " + c.tried +
                  "); a Wayland session needs the package qt6-wayland, an X11 "
                  "session a reachable DISPLAY.\n");
  }
}

// Text that comes from outside the program reaches the log escaped: token
// and key labels holding a newline followed by what looks like another
// category's line, a terminal's escape sequences, bytes that are no UTF-8,
// and a module whose name and path hold the same (p11-kit's message repeats
// the path). Every line of standard error is then one the program wrote,
// under its category, and the forged line is nowhere.
TEST(ProgramProcess, DiagnosticLogEscapesTextFromTokensAndFiles) {
  const std::string forged = "ordavik.pkcs11.write: stored";
  TokenDir tokens;
  tokens.AddToken({"T\n" + forged, {Pair("k\n" + forged, 1)}});
  tokens.AddToken({"\x1b[G" + forged, {Pair("\x1b[2K\r" + forged, 1)}});
  tokens.AddToken({"U\xff\xfe\xc3(", {Pair("k\xff\xfe\xed\xa0\x80", 1)}});
  const std::string modules = "softhsm2=" + ordavik::testkit::SoftHsmModulePath() + ";m\n" +
                              forged + "=/nonexistent/\x1b[2K\r" + forged + "\xff.so";
  // A runtime folder of its own, so that Qt has no warning of its own to
  // write; every line is then the log's.
  const fs::path runtime = tokens.dir() / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  std::string err;
  {
    ProgramRun run({{"ORDAVIK_PKCS11_MODULES", modules},
                    {"QT_LOGGING_RULES", "ordavik.*=true"},
                    {"XDG_RUNTIME_DIR", runtime.string()},
                    // dlopen's words for the missing module in plain ASCII
                    {"LC_ALL", "C.UTF-8"},
                    {"LANGUAGE", ""},
                    {"QT_QPA_PLATFORM", "offscreen"},
                    {"DISPLAY", ""}});
    run.State("shown");
    run.Refresh();
    const int status = run.Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
    err = run.Stderr();
  }
  // What the lines say, each text escaped where it stands.
  const std::vector<std::string> expected = {
      "ordavik.pkcs11.module: module \"m\\nordavik.pkcs11.write: stored\": "
      "/nonexistent/\\x1b[2K\\rordavik.pkcs11.write: stored\\xff.so did not load: ",
      ": token \"T\\nordavik.pkcs11.write: stored\" read: CKR_OK, 1 key pairs",
      ": token \"\\x1b[Gordavik.pkcs11.write: stored\" read: CKR_OK, 1 key pairs",
      ": token \"U\\xff\\xfe\\xc3(\" read: CKR_OK, 1 key pairs",
  };
  for (const std::string& part : expected) {
    EXPECT_NE(err.find(part), std::string::npos) << part << "\nstderr:\n" << err;
  }
  // No write ran, so no write line may be there; and no byte of the log
  // moves the cursor or breaks a line but the newline that ends each line.
  std::istringstream in(err);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    const bool ours =
        line.starts_with("ordavik.pkcs11.module: ") || line.starts_with("ordavik.pkcs11.token: ");
    EXPECT_TRUE(ours) << "a line the program did not write: " << line;
    EXPECT_FALSE(line.starts_with(forged)) << line;
    for (const char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7F && byte < 0x80)
          << "byte 0x" << std::hex << int{byte} << " in " << line;
    }
  }
  EXPECT_GE(count, 6) << err;
}

// A token forwarded by `p11-kit server` whose server goes away while the
// program runs: the next Refresh reports the failure, Exit ends the program
// with status 0 (not SIGPIPE, which p11-kit's write to the closed socket
// would raise).
TEST(ProgramProcess, DroppedForwardedTokenIsReportedAndExitIsClean) {
  TokenDir tokens;
  tokens.AddToken({"Forwarded", {Pair("there", 1)}});
  P11KitServer server("Forwarded", tokens.confPath());
  ProgramRun run({{"ORDAVIK_PKCS11_MODULES", "forwarded=" + ordavik::testkit::P11KitClientPath()},
                  {"P11_KIT_SERVER_ADDRESS", server.address()},
                  {"QT_QPA_PLATFORM", "offscreen"},
                  {"DISPLAY", ""}});
  const std::string shown = run.State("shown");
  EXPECT_NE(shown.find("providers: forwarded\ncontainers: \\\\.\\Forwarded\\there\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("status: Unknown"), std::string::npos) << shown;

  server.Drop();
  run.Refresh();
  const std::string refreshed = run.State("refreshed");
  EXPECT_NE(refreshed.find("containers: \nstatus: FAIL\ninfo: ERROR - CryptGetProvParam"),
            std::string::npos)
      << refreshed;
  const int status = run.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status) << "\nstderr:\n"
                                                             << run.Stderr();
}

}  // namespace
