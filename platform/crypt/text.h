// SPDX-License-Identifier: Apache-2.0
// Text helpers of the crypt layer: UTF conversions, names made from token
// labels, hex and PKCS#11's blank-padded fields.
// Nothing outside platform/crypt/ includes this header.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypt/der.h"
#include "platform/win32/win32.h"

namespace ordavik::crypt::detail {

// UTF-16 (NUL-terminated) to UTF-8; nullopt for unpaired surrogates. A null
// pointer gives nullopt.
std::optional<std::string> Utf16ToUtf8(LPCWSTR text);
// UTF-8 to UTF-16, never failing: invalid sequences become U+FFFD. Unlike
// ordavik::win32::Utf8ToUtf16, which refuses them; this one is for text read
// from a device or a configuration that must still be shown.
std::u16string Utf8ToUtf16Replacing(std::string_view text);
// Valid UTF-8 of `text`: invalid sequences become U+FFFD (as UTF-8).
std::string SanitizeUtf8(std::string_view text);
// A label or token label as it appears in a container name: valid UTF-8
// without NUL (invalid sequences and NULs become U+FFFD), since a name is
// handed out as NUL-terminated text and must still find its container.
std::string NameText(std::string_view raw);
// Upper-case hex of the bytes, no separators ("0A1B").
std::string HexUpper(const Bytes& bytes);
// A blank-padded PKCS#11 text field without its trailing blanks.
std::string TrimPadded(const unsigned char* field, std::size_t size);

}  // namespace ordavik::crypt::detail
