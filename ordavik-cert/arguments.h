// SPDX-License-Identifier: Apache-2.0
// The command line, read into what the commands need.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ordavik::cert {

enum class Command { None, List, Write, Check, Help, Version };

struct Arguments {
  Command command = Command::None;
  bool json = false;
  bool verbose = false;     // -v: the diagnostic log on standard error
  std::string file;         // write: the certificate file
  std::string to;           // write --to: a pkcs11: URI or a container name
  bool replace = false;     // write --replace
  bool storeChain = false;  // write --chain: the file's CA certificates too
  std::string uri;          // list: the URI that selects pairs; check: a URI or a container
  std::string chainFile;    // check --chain FILE: issuers to verify with
  std::string pinSource;    // --pin-source FILE
};

// Reads `args` (without the program name). The arguments, or the usage
// error to report (one line, in the user's language) in `error`.
std::optional<Arguments> ReadArguments(const std::vector<std::string>& args, std::string& error);

}  // namespace ordavik::cert
