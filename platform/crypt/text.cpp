// SPDX-License-Identifier: Apache-2.0
// Text helpers of the crypt layer.
#include "platform/crypt/text.h"

#include "platform/win32/utf.h"

namespace ordavik::crypt::detail {

std::optional<std::string> Utf16ToUtf8(LPCWSTR text) {
  // The view built below finds its length by scanning for the terminator, so a null pointer has to
  // be turned away before it.
  if (text == nullptr) return std::nullopt;
  return ordavik::win32::Utf16ToUtf8(std::u16string_view(text));
}

std::u16string Utf8ToUtf16Replacing(std::string_view text) {
  // Both steps decode with win32's one decoder; well-formed after
  // sanitising, the strict conversion cannot fail.
  return ordavik::win32::Utf8ToUtf16(ordavik::win32::SanitizeUtf8(text)).value_or(u"");
}

std::string SanitizeUtf8(std::string_view text) { return ordavik::win32::SanitizeUtf8(text); }

std::string NameText(std::string_view raw) {
  std::string text = SanitizeUtf8(raw);
  std::string out;
  out.reserve(text.size());
  // In valid UTF-8 a zero byte is only ever U+0000 itself, never part of a longer sequence, so
  // going byte by byte cannot split a character. Each NUL grows from one byte to three.
  for (const char c : text) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string HexUpper(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High nibble first: 0x1B gives '1', then 'B'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string TrimPadded(const unsigned char* field, std::size_t size) {
  // Zero bytes count as padding too. Scanning back from the end keeps inner blanks: "My Key"
  // padded to 8 bytes stops at 6, and a field of padding alone gives an empty string.
  std::size_t end = size;
  while (end > 0 && (field[end - 1] == ' ' || field[end - 1] == 0)) --end;
  return std::string(reinterpret_cast<const char*>(field), end);
}

}  // namespace ordavik::crypt::detail
