// SPDX-License-Identifier: Apache-2.0
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/win32/locale_name.h"
#include "platform/win32/win32.h"

namespace {

// The largest block FormatMessageW hands out, in UTF-16 units (64 KiB).
constexpr DWORD kMaxMessageUnits = 32768;

// The ERROR_FILE_TOO_LARGE texts name the limit in words.
static_assert(ordavik::win32::kMaxCertificateBytes == DWORD{1} << 20,
              "the ERROR_FILE_TOO_LARGE texts say 1 MiB");

struct Code {
  DWORD code;
  const char* name;
};

constexpr Code kCodes[] = {
#define ORDAVIK_CODE(name, value) {name, #name},
#include "platform/win32/codes.def"
#undef ORDAVIK_CODE
};

// Every code's text in every language the program speaks.
struct Message {
  LANGID language;
  DWORD code;
  std::u16string_view text;
};

constexpr Message kMessages[] = {
#define ORDAVIK_MESSAGE(code, text) {ORDAVIK_ROW_LANGUAGE, code, text},
#include "platform/win32/messages.inc"
#undef ORDAVIK_MESSAGE
};

const Code* FindCode(DWORD code) {
  for (const Code& entry : kCodes) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

// The text of `code` in `language`; null when it has none there.
const Message* FindMessage(DWORD code, LANGID language) {
  for (const Message& message : kMessages) {
    if (message.code == code && message.language == language) return &message;
  }
  return nullptr;
}

}  // namespace

DWORD FormatMessageW(DWORD flags, LPCVOID /*source*/, DWORD messageId, DWORD languageId,
                     LPWSTR buffer, DWORD size, void* /*arguments*/) {
  constexpr DWORD kRequired = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  if ((flags & kRequired) != kRequired || (flags & ~(kRequired | FORMAT_MESSAGE_IGNORE_INSERTS)) ||
      buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With ALLOCATE_BUFFER the buffer argument is really where the new block's
  // address goes.
  auto* out = reinterpret_cast<LPWSTR*>(buffer);
  *out = nullptr;
  LANGID language = 0;
  if (languageId == 0 || languageId == LANG_USER_DEFAULT) {
    language = GetUserDefaultUILanguage();
  } else if (ordavik::win32::SpeaksLanguage(languageId)) {
    language = static_cast<LANGID>(languageId);
  } else {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return 0;
  }
  const Message* message = FindCode(messageId) ? FindMessage(messageId, language) : nullptr;
  if (message == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  const std::u16string_view text = message->text;
  // `size` is the smallest block the caller wants, in units; a message
  // block is never larger than 64 KiB, as on Windows, so a wild size cannot
  // ask for gigabytes.
  if (size > kMaxMessageUnits) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t units = text.size() + 1;
  if (units < size) units = size;
  auto* block = static_cast<LPWSTR>(LocalAlloc(LMEM_ZEROINIT, units * sizeof(WCHAR)));
  if (block == nullptr) return 0;  // LocalAlloc has set the code
  std::memcpy(block, text.data(), text.size() * sizeof(WCHAR));
  *out = block;
  return static_cast<DWORD>(text.size());
}

namespace ordavik::win32 {

const char* CodeName(DWORD code) {
  const Code* entry = FindCode(code);
  return entry ? entry->name : nullptr;
}

std::string DescribeCode(DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  const char* name = CodeName(code);
  return std::string(hex) + " " + (name ? name : "(no name)");
}

}  // namespace ordavik::win32
