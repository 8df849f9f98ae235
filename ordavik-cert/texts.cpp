// SPDX-License-Identifier: Apache-2.0
// The program's texts, in each language the program speaks.
#include "ordavik-cert/texts.h"

#include <cstdio>
#include <iterator>
#include <vector>

#include "platform/win32/locale_name.h"
#include "platform/win32/utf.h"

namespace ordavik::cert {
namespace {

// Every text in every language the program speaks (texts/<language>.def).
struct Row {
  LANGID language;
  Text text;
  const char* string;
};

using enum Text;
constexpr Row kRows[] = {
#define ORDAVIK_TEXT(text, string) {ORDAVIK_ROW_LANGUAGE, text, string},
#include "ordavik-cert/texts.inc"
#undef ORDAVIK_TEXT
};

const Row* Find(LANGID language, Text text) {
  for (const Row& row : kRows) {
    if (row.language == language && row.text == text) return &row;
  }
  return nullptr;
}

}  // namespace

std::string Say(Text text) {
  const Row* row = Find(GetUserDefaultUILanguage(), text);
  // A text a language lacks (a test sees that none does) is said in the
  // default language rather than not at all.
  if (row == nullptr) row = Find(ordavik::win32::ProgramLanguages()[0].id, text);
  return row != nullptr ? row->string : std::string();
}

std::vector<Text> MissingTexts(LANGID language) {
  std::vector<Text> missing;
  for (int t = 0; t <= static_cast<int>(Text::Last); ++t) {
    if (Find(language, static_cast<Text>(t)) == nullptr) missing.push_back(static_cast<Text>(t));
  }
  return missing;
}

std::string Fill(std::string text, const std::string& insert) {
  const std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, insert);
  return text;
}

std::string Describe(DWORD code) {
  LPWSTR buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code, 0,
                     reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) {
    text = ordavik::win32::Utf16ToUtf8(std::u16string_view(buffer, length)).value_or("");
  }
  LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string Report(const std::string& operation, DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(code));
  return Say(Text::ReportOperation) + operation + Say(Text::ReportCode) + hex + "\n" +
         Say(Text::ReportDescription) + Describe(code);
}

}  // namespace ordavik::cert
