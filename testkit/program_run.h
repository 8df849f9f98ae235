// SPDX-License-Identifier: Apache-2.0
// A program of the project's run as a user would run it, for tests: in a
// session of its own with no terminal, or on a pseudo-terminal a test types
// into, with this process's environment changed as the test asks.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ordavik::testkit {

struct ProgramRun {
  int status = -1;  // the exit status; -1 when it did not exit (a signal)
  std::string out;  // standard output (on a terminal: everything the terminal showed)
  std::string err;  // standard error (empty on a terminal)
};

// The environment changes a run makes: a variable set to a value, or
// removed by an empty one.
using EnvChanges = std::map<std::string, std::string>;

// A user a run is made as, with no supplementary groups.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Runs `argv` (argv[0] a path) to its end in a new session (no controlling
// terminal), standard input /dev/null; as `account` when one is given (this
// process must then be root; the program file is opened before the switch,
// so only its own mode must let the account run it). Throws
// std::runtime_error when it cannot start.
ProgramRun RunDetached(const std::vector<std::string>& argv, const EnvChanges& env = {},
                       const std::optional<Account>& account = std::nullopt);

// An account with no rights of its own for a test to run a program as when
// this process is root ("nobody"); nullopt when this process is not root, so
// that the program runs as this process's user. Throws std::runtime_error
// when this process is root and the machine has no such account.
std::optional<Account> UnprivilegedAccount();

// Runs `argv` on a new pseudo-terminal, its controlling terminal; once the
// terminal shows `prompt`, types `answer` and a line end. Throws
// std::runtime_error when it cannot start; gives up (killing it) after a
// minute.
ProgramRun RunOnTerminal(const std::vector<std::string>& argv, const std::string& prompt,
                         const std::string& answer, const EnvChanges& env = {});

}  // namespace ordavik::testkit
