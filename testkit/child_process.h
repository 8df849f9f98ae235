// SPDX-License-Identifier: Apache-2.0
// Child processes of tests and of the kit itself: a program run to its end,
// with what it printed. (The kit's other child, the one that builds a token
// SoftHSM2 in this process cannot see, is the kit's own: softhsm.h.)
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ordavik::testkit {

// Runs a program found on PATH with this process's environment; returns its
// exit status (-1 when it did not exit normally) and what it wrote to standard
// output and standard error. Throws std::runtime_error when it cannot start.
std::pair<int, std::string> RunProgram(const std::vector<std::string>& argv);

}  // namespace ordavik::testkit
