// SPDX-License-Identifier: Apache-2.0
// MultiByteToWideChar: strict UTF-8 to UTF-16.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/utf.h"
#include "platform/win32/win32.h"
#include "testkit/codes.h"

using ordavik::testkit::IsCode;

namespace {

// Checks the UTF-8 to UTF-16 conversion from both sides: valid text goes through a size query, an
// exact-size write and a write into too small a buffer, while malformed text and bad arguments
// must return 0 with one specific last error. The valid and malformed tables run under both
// accepted code pages, which must behave alike. The last error is set to 0 before a call that
// should fail, so the code read afterwards comes from that call. The last test covers the lenient
// path, whose result must pass the strict conversion.
struct Conversion {
  const char* what;
  std::string input;
  // Counts bytes, not characters: the row with 23 has 5 ASCII characters and 9 Cyrillic letters of
  // two bytes each, 5 + 18 = 23, and gives 14 UTF-16 units.
  int count;  // -1: NUL-terminated
  // With a count of -1 the terminator is converted too, so it is part of the expected text: "abc"
  // gives 4 units. Those strings are built with an explicit length, since a plain literal would
  // end at its first NUL.
  std::u16string expected;
};

TEST(MultiByteToWideChar, ConvertsValidUtf8) {
  const Conversion cases[] = {
      {"ASCII", "abc", 3, u"abc"},
      {"ASCII with terminator", "abc", -1, std::u16string(u"abc\0", 4)},
      {"empty with terminator", "", -1, std::u16string(1, u'\0')},
      {"Cyrillic", "Привет, мир", -1, std::u16string(u"Привет, мир\0", 12)},
      {"Cyrillic counted", "\\\\.\\Токен\\Ключ", 23, u"\\\\.\\Токен\\Ключ"},
      {"two-byte bounds", "\xC2\x80\xDF\xBF", 4, u"\u0080\u07FF"},
      {"three-byte bounds", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", 12,
       u"\u0800\uD7FF\uE000\uFFFF"},
      {"euro sign", "\xE2\x82\xAC", 3, u"\u20AC"},
      {"four-byte", "\xF0\x9F\x98\x80", 4, u"\U0001F600"},
      {"four-byte bounds", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 8, u"\U00010000\U0010FFFF"},
      {"NUL inside a counted text", std::string("a\0b", 3), 3, std::u16string(u"a\0b", 3)},
      {"count stops early", "abcdef", 2, u"ab"},
  };
  for (UINT codePage : {CP_THREAD_ACP, CP_UTF8}) {
    for (const Conversion& c : cases) {
      SCOPED_TRACE(c.what);
      // In UTF-16 units: the four bytes of U+1F600 become a surrogate pair, so that row needs 2.
      const int needed = static_cast<int>(c.expected.size());
      // A null buffer of size 0 asks for the size and writes nothing.
      EXPECT_EQ(MultiByteToWideChar(codePage, 0, c.input.data(), c.count, nullptr, 0), needed);
      // One unit more than the call is told of, so a write past the count would overwrite the last
      // '#'.
      std::vector<WCHAR> exact(c.expected.size() + 1, u'#');
      EXPECT_EQ(MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, c.input.data(), c.count,
                                    exact.data(), needed),
                needed);
      EXPECT_EQ(std::u16string(exact.data(), c.expected.size()), c.expected);
      EXPECT_EQ(exact.back(), u'#') << "wrote past the given count";
      // A text of one unit has no smaller buffer to try: needed - 1 would be 0, which is the size
      // query again.
      if (needed > 1) {
        std::vector<WCHAR> small(c.expected.size());
        SetLastError(0);
        EXPECT_EQ(
            MultiByteToWideChar(codePage, 0, c.input.data(), c.count, small.data(), needed - 1), 0);
        EXPECT_THAT(GetLastError(), IsCode(ERROR_INSUFFICIENT_BUFFER));
      }
    }
  }
}

TEST(MultiByteToWideChar, RejectsInvalidUtf8WhateverTheFlags) {
  const struct {
    const char* what;
    std::string input;
    // A count of 1 passes only the first byte of "Ж" (D0 96), a lead byte without its
    // continuation.
    int count;
  } cases[] = {
      {"stray continuation", "\x80", -1},
      {"stray continuation after text", "ab\xBF", -1},
      {"overlong NUL", "\xC0\x80", 2},
      {"overlong two-byte", "\xC1\xBF", -1},
      {"overlong three-byte", "\xE0\x9F\xBF", -1},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", -1},
      {"high surrogate", "\xED\xA0\x80", -1},
      {"low surrogate", "\xED\xBF\xBF", -1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", -1},
      {"F5 lead", "\xF5\x80\x80\x80", -1},
      {"FF byte", "\xFF", -1},
      {"truncated two-byte", "\xD0", -1},
      {"truncated three-byte", "\xE2\x82", -1},
      {"truncated four-byte", "\xF0\x9F\x98", -1},
      {"bad continuation", "\xC3\x28", -1},
      {"count cuts a character", "Ж", 1},
  };
  for (UINT codePage : {CP_THREAD_ACP, CP_UTF8}) {
    // Flag 0 gets no leniency: ill-formed text is refused, not replaced, and the size query
    // refuses it just as the write does.
    for (DWORD flags : {DWORD{0}, MB_ERR_INVALID_CHARS}) {
      for (const auto& c : cases) {
        WCHAR out[16] = {};
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(codePage, flags, c.input.data(), c.count, nullptr, 0), 0)
            << c.what;
        EXPECT_THAT(GetLastError(), IsCode(ERROR_NO_UNICODE_TRANSLATION)) << c.what;
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(codePage, flags, c.input.data(), c.count, out, 16), 0)
            << c.what;
        EXPECT_THAT(GetLastError(), IsCode(ERROR_NO_UNICODE_TRANSLATION)) << c.what;
      }
    }
  }
}

// Each row spoils one argument of a call that would otherwise succeed; "abc" with its terminator
// needs 4 of the 8 units, so the buffer size is not what fails.
TEST(MultiByteToWideChar, RejectsBadArguments) {
  WCHAR out[8] = {};
  const struct {
    const char* what;
    UINT codePage;
    DWORD flags;
    const char* text;
    int count;
    WCHAR* wide;
    int wideCount;
  } cases[] = {
      {"Windows-1251", 1251, 0, "abc", -1, out, 8},
      {"ANSI code page", 0, 0, "abc", -1, out, 8},
      {"unknown flag", CP_THREAD_ACP, 0x00000001, "abc", -1, out, 8},
      {"null text", CP_THREAD_ACP, 0, nullptr, -1, out, 8},
      {"zero count", CP_THREAD_ACP, 0, "abc", 0, out, 8},
      {"negative count", CP_THREAD_ACP, 0, "abc", -2, out, 8},
      {"negative output count", CP_THREAD_ACP, 0, "abc", -1, out, -1},
      {"null output with a count", CP_THREAD_ACP, 0, "abc", -1, nullptr, 8},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(c.codePage, c.flags, c.text, c.count, c.wide, c.wideCount), 0)
        << c.what;
    EXPECT_THAT(GetLastError(), IsCode(ERROR_INVALID_PARAMETER)) << c.what;
  }
}

}  // namespace

// Text read from a device is shown even when it is not UTF-8: each byte that
// starts no well-formed sequence becomes U+FFFD, the rest stays as it was.
TEST(SanitizeUtf8, ReplacesOnlyTheIllFormedBytes) {
  const std::string replacement = "\xEF\xBF\xBD";
  const struct {
    // One "a" row is split into two literals because a "b" straight after \xFF would be read as
    // another hex digit. The encoded surrogate gives three replacements, one for each byte, as ED
    // may not be followed by A0 and neither A0 nor 80 can start a sequence.
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87", "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87"},
      {"a\xFF"
       "b",
       "a" + replacement + "b"},
      {"cut\xD0", "cut" + replacement},
      {"\xC0\xAF", replacement + replacement},                    // overlong '/'
      {"\xED\xA0\x80", replacement + replacement + replacement},  // encoded surrogate
      {"\xF0\x9F\x94\x91", "\xF0\x9F\x94\x91"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ordavik::win32::SanitizeUtf8(c.in), c.out) << c.in;
    EXPECT_TRUE(ordavik::win32::Utf8ToUtf16(ordavik::win32::SanitizeUtf8(c.in)).has_value());
  }
}
