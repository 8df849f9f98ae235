// SPDX-License-Identifier: Apache-2.0
#include <cstring>

#include "platform/win32/utf.h"
#include "platform/win32/win32.h"

namespace ordavik::win32 {
namespace {

// Decodes the well-formed UTF-8 sequence at `i` into `cp` and advances `i`;
// false (and `i` unchanged) for an ill-formed one.
bool DecodeOne(std::string_view text, std::size_t& i, char32_t& cp) {
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto continuation = [&](std::size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
  const unsigned lead = byte(i);
  std::size_t length = 0;
  // The ranges allowed for the second byte exclude overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4) up front.
  unsigned secondLow = 0x80, secondHigh = 0xBF;
  if (lead < 0x80) {
    cp = lead;
    ++i;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return false;  // stray continuation byte, C0, C1, F5..FF
  }
  if (i + 1 >= n || byte(i + 1) < secondLow || byte(i + 1) > secondHigh) return false;
  for (std::size_t k = 1; k < length; ++k) {
    if (!continuation(i + k)) return false;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return true;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    if (!DecodeOne(text, i, cp)) return std::nullopt;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::optional<std::string> Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    if (!DecodeOne(text, i, cp)) {
      cp = 0xFFFD;
      ++i;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace ordavik::win32

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int count, LPWSTR wide,
                        int wideCount) {
  if ((codePage != CP_THREAD_ACP && codePage != CP_UTF8) || (flags & ~MB_ERR_INVALID_CHARS) != 0 ||
      text == nullptr || count == 0 || count < -1 || wideCount < 0 ||
      (wide == nullptr && wideCount > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is part of the input, so it comes out converted.
  const std::size_t length = count == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(count);
  // Invalid input always fails, even without MB_ERR_INVALID_CHARS: replacing
  // bytes would silently turn one name into another.
  std::optional<std::u16string> converted =
      ordavik::win32::Utf8ToUtf16(std::string_view(text, length));
  if (!converted) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // Never more units than input bytes, and the input's length fits an int.
  const int needed = static_cast<int>(converted->size());
  if (wideCount == 0) return needed;
  if (needed > wideCount) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(wide, converted->data(), converted->size() * sizeof(char16_t));
  return needed;
}
