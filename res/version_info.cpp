// SPDX-License-Identifier: Apache-2.0
// The version block of the executable: what a Windows version resource
// carries, readable in the installed (stripped) file without running it,
// since the program takes no command-line arguments. One allocated section of
// key=value strings, each ending in a NUL:
//   readelf -p .ordavik_version ordavik
// Every value comes from res/version.h.
#include <array>
#include <cstddef>
#include <string_view>

#include "res/version.h"

namespace {

// Numbers spelled out, to check the text against them.
#define ORDAVIK_STR2(x) #x
#define ORDAVIK_STR(x) ORDAVIK_STR2(x)
constexpr std::string_view kNumbers =
    ORDAVIK_STR(ORDAVIK_VERSION_MAJOR) "." ORDAVIK_STR(ORDAVIK_VERSION_MINOR) "." ORDAVIK_STR(
        ORDAVIK_VERSION_PATCH) "." ORDAVIK_STR(ORDAVIK_VERSION_BUILD);
#undef ORDAVIK_STR
#undef ORDAVIK_STR2

struct Text {
  std::array<char, 1024> bytes{};
  std::size_t size = 0;

  constexpr void Add(std::string_view s) {
    for (char c : s) bytes[size++] = c;
  }
  // version.h spells its strings in UTF-16 for the dialog; here they are
  // UTF-8, as the rest of the system reads text.
  constexpr void Add(std::u16string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      char32_t c = s[i];
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) {
        c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
      }
      if (c < 0x80) {
        Put(c);
      } else if (c < 0x800) {
        Put(0xC0 | (c >> 6));
        Put(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        Put(0xE0 | (c >> 12));
        Put(0x80 | ((c >> 6) & 0x3F));
        Put(0x80 | (c & 0x3F));
      } else {
        Put(0xF0 | (c >> 18));
        Put(0x80 | ((c >> 12) & 0x3F));
        Put(0x80 | ((c >> 6) & 0x3F));
        Put(0x80 | (c & 0x3F));
      }
    }
  }
  constexpr void Put(char32_t byte) { bytes[size++] = static_cast<char>(byte); }
  constexpr void Entry(std::string_view key, std::u16string_view value) {
    Add(key);
    Add(std::string_view("="));
    Add(value);
    bytes[size++] = '\0';
  }
};

constexpr bool SameAsNumbers(std::u16string_view text) {
  if (text.size() != kNumbers.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != static_cast<char16_t>(kNumbers[i])) return false;
  }
  return true;
}
static_assert(SameAsNumbers(ORDAVIK_VERSION_TEXT),
              "ORDAVIK_VERSION_TEXT and the version numbers in res/version.h differ");

constexpr Text Build() {
  Text t;
  t.Entry("FileVersion", ORDAVIK_VERSION_TEXT);
  t.Entry("ProductVersion", ORDAVIK_VERSION_TEXT);
  t.Entry("FileDescription", ORDAVIK_FILE_DESCRIPTION_EN);
  t.Entry("FileDescription[ru]", ORDAVIK_FILE_DESCRIPTION_RU);
  t.Entry("ProductName", ORDAVIK_PRODUCT_NAME);
  t.Entry("CompanyName", ORDAVIK_COMPANY_NAME);
  t.Entry("LegalCopyright", ORDAVIK_COPYRIGHT);
  return t;
}
constexpr Text kText = Build();

constexpr std::array<char, kText.size> Exact() {
  std::array<char, kText.size> out{};
  for (std::size_t i = 0; i < kText.size; ++i) out[i] = kText.bytes[i];
  return out;
}

// Kept although nothing reads it: `used` stops the compiler dropping it, and
// an allocated section is one strip leaves in place.
[[gnu::used, gnu::section(".ordavik_version")]] const std::array<char, kText.size> kVersionBlock =
    Exact();

}  // namespace
