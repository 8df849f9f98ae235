// SPDX-License-Identifier: Apache-2.0
// The pieces of the registry reader (module_config.cpp) that more than its own
// file needs: where p11-kit looks, for the test library that points it at a
// test's folder, and the one-file parser, for the tests of its lexer. The
// program reads the registry only through ReadModuleConfiguration
// (registry.h). Nothing outside platform/crypt/ includes this header but
// those tests and the test library (testing.cpp).
//
// Threading: as lock.h says, every caller holds LockCryptLayer().
#pragma once

#include <map>
#include <string>

namespace ordavik::crypt::detail {

// Where p11-kit looks, as its own variables are named.
struct ConfigPaths {
  std::string systemConf;
  std::string userConf;
  std::string packageModules;
  std::string systemModules;
  std::string userModules;
};

// p11-kit's built-in places, as this build's p11-kit reports them.
ConfigPaths DefaultPaths();

// The places ReadModuleConfiguration reads; DefaultPaths() until replaced.
// p11-kit keeps the pointers it is given (p11_kit_override_system_files), so
// the strings live here for the process.
ConfigPaths& Paths();

// One configuration file's options: key to value, a repeated key's last value.
using Options = std::map<std::string, std::string>;

// What may be ignored when a file or folder cannot be opened, as p11-kit's
// CONF_IGNORE_MISSING and CONF_IGNORE_ACCESS_DENIED allow.
enum Ignore : unsigned { kIgnoreMissing = 1, kIgnoreDenied = 2 };

// The first reason the registry is refused, kept as it is found; p11-kit
// stops at the first too.
struct Refusal {
  // Whether the refused file must not be read at all (unsafe below).
  enum class Reading { Allowed, Unsafe };

  std::string text;     // empty while nothing is refused; names the file
  bool unsafe = false;  // see ModuleConfiguration::unsafe (registry.h)

  // Keeps `why` unless a reason is already kept; always false, so that a
  // reader returns Set(...) as its refusal.
  bool Set(std::string why, Reading reading = Reading::Allowed) {
    if (text.empty()) {
      text = std::move(why);
      unsafe = reading == Reading::Unsafe;
    }
    return false;
  }
};

// Reads one configuration file into `options` as p11-kit's lexer does: blank
// and '#' lines skipped, "key: value" lines taken with both sides stripped
// and cut at a NUL. False (with `refusal` set) when p11-kit would refuse the
// registry over it (a "[section]", a PEM block, a line without a colon, a
// file it cannot open or read) or when it must not be read (a FIFO, a file
// above kMaxModuleFileBytes). A file that cannot be opened for a reason
// `ignore` allows, and one that is not a regular file, hold nothing.
bool ParseFile(const std::string& path, unsigned ignore, Options& options, Refusal& refusal);

}  // namespace ordavik::crypt::detail
