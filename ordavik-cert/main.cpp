// SPDX-License-Identifier: Apache-2.0
// ordavik-cert: the certificate write of the dialog from a terminal or a
// script, on the same key-store layer, with no toolkit and no display.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ordavik-cert/arguments.h"
#include "ordavik-cert/check.h"
#include "ordavik-cert/commands.h"
#include "ordavik-cert/texts.h"
#include "platform/crypt/diagnostics.h"
#include "platform/crypt/shutdown.h"
#include "platform/win32/process.h"
#include "res/version.h"

namespace {

// -v or ORDAVIK_LOG=1: the crypt layer's log lines on standard error, by area.
void TurnOnLog() {
  ordavik::crypt::SetLogSink({[](ordavik::crypt::LogArea) { return true; },
                              [](ordavik::crypt::LogArea area, std::string_view line) {
                                const char* name =
                                    area == ordavik::crypt::LogArea::Module  ? "module"
                                    : area == ordavik::crypt::LogArea::Token ? "token"
                                                                             : "write";
                                std::fprintf(stderr, "ordavik.pkcs11.%s: %.*s\n", name,
                                             static_cast<int>(line.size()), line.data());
                              }});
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a write may ask for a PIN.
  ordavik::win32::ProtectProcessMemory();
  const std::vector<std::string> words(argv + 1, argv + argc);
  std::string error;
  const auto args = ordavik::cert::ReadArguments(words, error);
  if (!args) {
    std::fprintf(stderr, "ordavik-cert: %s\n", error.c_str());
    return ordavik::cert::kUsage;
  }
  const char* log = std::getenv("ORDAVIK_LOG");
  if (args->verbose || (log != nullptr && std::string(log) == "1")) TurnOnLog();
  int status = ordavik::cert::kDone;
  switch (args->command) {
    case ordavik::cert::Command::Help:
      std::fputs(ordavik::cert::Say(ordavik::cert::Text::Usage).c_str(), stdout);
      break;
    case ordavik::cert::Command::Version:
      std::printf("ordavik-cert %d.%d.%d.%d\n", ORDAVIK_VERSION_MAJOR, ORDAVIK_VERSION_MINOR,
                  ORDAVIK_VERSION_PATCH, ORDAVIK_VERSION_BUILD);
      break;
    case ordavik::cert::Command::List:
      status = ordavik::cert::RunList(*args);
      break;
    case ordavik::cert::Command::Write:
      status = ordavik::cert::RunWrite(*args);
      break;
    case ordavik::cert::Command::Check:
      status = ordavik::cert::RunCheck(*args);
      break;
    case ordavik::cert::Command::None:
      break;
  }
  ordavik::crypt::ShutdownCryptLayer();
  return status;
}
