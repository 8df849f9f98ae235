// SPDX-License-Identifier: Apache-2.0
#include "testkit/program_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

// Runs a program to its end and hands back its exit status with what it wrote. Without a terminal,
// the output goes to two files in a temporary folder, which are read once the child has been
// waited for and then removed with the folder; posix_spawn starts the child, or fork and execveat
// when it must run as another account. On a pseudo-terminal the parent reads what the terminal
// shows in a loop and types one answer when the prompt appears. Argument and environment arrays
// are built before the child exists, so after a fork it only uses them.
extern char** environ;

namespace ordavik::testkit {
namespace {

namespace fs = std::filesystem;

// Inherited entries named in `env` are dropped first and the non-empty ones appended after, so no
// name appears twice. With {A: "1", B: ""} the child sees A=1 and no B, whatever this process has
// for either.
std::vector<std::string> Environment(const EnvChanges& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) out.push_back(name + "=" + value);
  }
  return out;
}

// The result points into `strings`, which must outlive it and stay unchanged until the program has
// started. The closing null is how exec finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Starts `argp` as `account`: forked, since posix_spawn cannot change the
// user. Between fork and exec only async-signal-safe calls; a child that
// cannot become the account or run the program ends with 127.
pid_t StartAs(const Account& account, const fs::path& dir, char* const* argp, char* const* envp) {
  // Opened here, as this process's user: the account may reach neither the
  // program's folder nor the run's own.
  const int fds[] = {
      open(argp[0], O_RDONLY | O_CLOEXEC),
      open("/dev/null", O_RDONLY | O_CLOEXEC),
      open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
      open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
  };
  // If one file cannot be opened nothing is forked and the result is -1; the loop below still
  // closes those that did open.
  const bool opened = std::all_of(std::begin(fds), std::end(fds), [](int fd) { return fd >= 0; });
  const pid_t pid = opened ? fork() : -1;
  if (pid == 0) {
    // The groups and the gid go before the uid, since after setuid the process is no longer root
    // and may not change them. The copies that dup2 makes lack close-on-exec, so they survive the
    // exec while the originals close.
    if (dup2(fds[1], STDIN_FILENO) < 0 || dup2(fds[2], STDOUT_FILENO) < 0 ||
        dup2(fds[3], STDERR_FILENO) < 0 || setsid() < 0 || setgroups(0, nullptr) != 0 ||
        setgid(account.gid) != 0 || setuid(account.uid) != 0) {
      _exit(127);
    }
    // The empty path with AT_EMPTY_PATH runs the file already open in fds[0], so no folder is
    // searched with the account's rights.
    execveat(fds[0], "", argp, envp, AT_EMPTY_PATH);
    // Reached only when the exec failed. _exit skips the exit handlers and stream buffers that the
    // child copied from its parent.
    _exit(127);
  }
  for (const int fd : fds) {
    if (fd >= 0) close(fd);
  }
  return pid;
}

pid_t Spawn(const fs::path& dir, char* const* argp, char* const* envp) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn returns an error number and leaves errno alone; `pid` means something only when it
  // returns 0.
  const int started = posix_spawn(&pid, argp[0], &actions, &attributes, argp, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return started == 0 ? pid : -1;
}

}  // namespace

ProgramRun RunDetached(const std::vector<std::string>& argv, const EnvChanges& env,
                       const std::optional<Account>& account) {
  std::string pattern = (fs::temp_directory_path() / "ordavik-run-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards `pattern` holds the folder's real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  const fs::path dir = pattern;
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = Environment(env);
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(environment);
  const pid_t pid = account ? StartAs(*account, dir, argp.data(), envp.data())
                            : Spawn(dir, argp.data(), envp.data());
  if (pid < 0) {
    fs::remove_all(dir);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  int status = 0;
  // The files are read only after this wait, when the program has written all it will.
  waitpid(pid, &status, 0);
  ProgramRun run{ExitStatus(status), ReadText(dir / "out"), ReadText(dir / "err")};
  fs::remove_all(dir);
  return run;
}

std::optional<Account> UnprivilegedAccount() {
  if (geteuid() != 0) return std::nullopt;
  const passwd* entry = getpwnam("nobody");
  if (entry == nullptr) throw std::runtime_error("the machine has no account \"nobody\"");
  return Account{entry->pw_uid, entry->pw_gid};
}

ProgramRun RunOnTerminal(const std::vector<std::string>& argv, const std::string& prompt,
                         const std::string& answer, const EnvChanges& env) {
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = Environment(env);
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(environment);
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  ProgramRun run;
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    // The 100 ms limit on poll brings the loop back to the deadline check even when the program
    // shows nothing.
    pollfd ready{terminal, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;  // the program closed the terminal: it ended
    run.out.append(buffer, static_cast<std::size_t>(got));
    // The search covers all the output so far, so a prompt split over two reads ("Pass", then
    // "word:") is still found. `answered` keeps later matches from typing again.
    if (!answered && run.out.find(prompt) != std::string::npos) {
      const std::string line = answer + "\n";
      if (write(terminal, line.data(), line.size()) < 0) break;
      answered = true;
    }
  }
  // Closing this side hangs up the terminal before the wait. A program killed at the deadline is
  // reaped here too and gives status -1.
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = ExitStatus(status);
  return run;
}

}  // namespace ordavik::testkit
