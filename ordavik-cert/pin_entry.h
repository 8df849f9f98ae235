// SPDX-License-Identifier: Apache-2.0
// The program's PIN prompt, installed in the crypt layer's hook: a PIN
// source file when one is given (RFC 7512's pin-source, or --pin-source),
// else the terminal, without echo. Never an argument or the environment.
#pragma once

#include <string>

namespace ordavik::cert {

// Installs the prompt. `pinSource` is a file path, or empty for the terminal.
void InstallPinPrompt(const std::string& pinSource);

// What the prompt met, for the message after a write that was cancelled.
enum class PinTrouble { None, NoTerminal, UnreadableSource };
PinTrouble LastPinTrouble();

}  // namespace ordavik::cert
