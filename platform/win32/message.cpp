// SPDX-License-Identifier: Apache-2.0
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/win32/win32.h"

namespace {

// The largest block FormatMessageW hands out, in UTF-16 units (64 KiB).
constexpr DWORD kMaxMessageUnits = 32768;

// The ERROR_FILE_TOO_LARGE texts name the limit in words.
static_assert(ordavik::win32::kMaxCertificateBytes == DWORD{1} << 20,
              "the ERROR_FILE_TOO_LARGE texts say 1 MiB");

struct Message {
  DWORD code;
  const char* name;
  std::u16string_view english;
  std::u16string_view russian;
};

constexpr Message kMessages[] = {
#define ORDAVIK_CODE(name, value, english, russian) {name, #name, english, russian},
#include "platform/win32/codes.def"
#undef ORDAVIK_CODE
};

const Message* FindMessage(DWORD code) {
  for (const Message& message : kMessages) {
    if (message.code == code) return &message;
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
  } else if (languageId == LANG_ID_ENGLISH_US || languageId == LANG_ID_RUSSIAN) {
    language = static_cast<LANGID>(languageId);
  } else {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return 0;
  }
  const Message* message = FindMessage(messageId);
  if (message == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  std::u16string_view text = language == LANG_ID_RUSSIAN ? message->russian : message->english;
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
  const Message* message = FindMessage(code);
  return message ? message->name : nullptr;
}

std::string DescribeCode(DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  const char* name = CodeName(code);
  return std::string(hex) + " " + (name ? name : "(no name)");
}

}  // namespace ordavik::win32
