// SPDX-License-Identifier: Apache-2.0
// The registry reader's one-file parser (module_config.h) on the
// configuration files in data/module_config/, one row per file: what p11-kit's
// lexer takes from each, or why it refuses the file.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypt/module_config.h"
#include "tests/platform/crypt/fixtures.h"

namespace ordavik::crypt_test {
namespace {

using ordavik::crypt::detail::kIgnoreMissing;
using ordavik::crypt::detail::Options;
using ordavik::crypt::detail::ParseFile;
using ordavik::crypt::detail::Refusal;

struct ParseRow {
  const char* fixture;  // under data/module_config/
  unsigned ignore = 0;  // Ignore flags
  Options options{};    // what is taken, when the file is
  // Why the file is refused, after the file's path ("" when it is taken).
  std::string refusal{};
};

TEST(ModuleConfigParser, TakesWhatP11KitsLexerTakes) {
  const ParseRow rows[] = {
      {.fixture = "plain.conf",
       .options = {{"module", "/usr/lib/softhsm/libsofthsm2.so"}, {"priority", "5"}}},
      // Blank, white and '#' lines skipped, both sides stripped, a value
      // holding ':' or '#' kept whole, an empty value kept.
      {.fixture = "spacing.conf",
       .options = {{"key1", "value1"},
                   {"with-colon", "unix:path=/run/p11-kit/pkcs11"},
                   {"embedded-hash", "this is # not a comment"},
                   {"empty-value", ""}}},
      {.fixture = "crlf.conf", .options = {{"module", "/usr/lib/a.so"}, {"enable-in", "ordavik"}}},
      {.fixture = "repeated-key.conf", .options = {{"module", "/usr/lib/a.so"}, {"priority", "2"}}},
      // A key and a value end at a NUL, as p11-kit's copies of them do.
      {.fixture = "nul.conf", .options = {{"module", "/usr/lib/a.so"}, {"remote", "x"}}},
      {.fixture = "no-final-newline.conf",
       .options = {{"module", "/usr/lib/a.so"}, {"priority", "3"}}},
      {.fixture = "empty.conf"},
      {.fixture = "comments-only.conf"},
      {.fixture = "absent.conf", .ignore = kIgnoreMissing},
      {.fixture = "section.conf", .refusal = ": unexpected section header"},
      {.fixture = "pem.conf", .refusal = ": unexpected pem block"},
      // Indented, it is no PEM block but a line without a colon.
      {.fixture = "pem-indented.conf", .refusal = ": invalid field line: no colon"},
      {.fixture = "no-colon.conf", .refusal = ": invalid field line: no colon"},
  };
  for (const ParseRow& row : rows) {
    SCOPED_TRACE(row.fixture);
    const std::string path = FixturePath(std::string("module_config/") + row.fixture);
    Options options;
    Refusal refusal;
    const bool taken = ParseFile(path, row.ignore, options, refusal);
    EXPECT_EQ(taken, row.refusal.empty());
    if (taken) {
      EXPECT_EQ(options, row.options);
      EXPECT_EQ(refusal.text, "");
    } else {
      EXPECT_EQ(refusal.text, path + row.refusal);
    }
    EXPECT_FALSE(refusal.unsafe);
  }
}

// A file that is not there refuses the registry unless missing files may be
// ignored, naming the file and the system's reason.
TEST(ModuleConfigParser, AMissingFileIsRefusedUnlessIgnored) {
  const std::string path = FixturePath("module_config/absent.conf");
  Options options;
  Refusal refusal;
  EXPECT_FALSE(ParseFile(path, 0, options, refusal));
  EXPECT_EQ(refusal.text, "couldn't open config file: " + path + ": No such file or directory");
  EXPECT_TRUE(options.empty());
}

}  // namespace
}  // namespace ordavik::crypt_test
