// SPDX-License-Identifier: Apache-2.0
// UTF-8 / UTF-16 conversion shared by the platform layer: the text and file
// functions here, and the crypt layer's names and labels.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ordavik::win32 {

// Decodes UTF-8 into UTF-16. Rejects (nullopt) every ill-formed sequence:
// stray continuation bytes, truncated sequences, overlong forms, encoded
// surrogates (U+D800..U+DFFF) and values above U+10FFFF. A NUL byte is an
// ordinary character here.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// Encodes UTF-16 as UTF-8. nullopt for a lone or reversed surrogate.
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD (one per byte that
// does not start a well-formed sequence): for text read from a device that
// must still be shown, such as a token's label.
std::string SanitizeUtf8(std::string_view text);

}  // namespace ordavik::win32
