// SPDX-License-Identifier: Apache-2.0
// The program's texts, in each language the program speaks.
#include "ordavik-cert/texts.h"

#include <cstdio>
#include <iterator>
#include <vector>

#include "platform/win32/text_table.h"
#include "platform/win32/utf.h"

namespace ordavik::cert {
namespace {

// Every text in every language the program speaks (texts/<language>.def).
using Row = ordavik::win32::TextRow<Text, const char*>;

using enum Text;
// Each ORDAVIK_TEXT entry of the included list becomes one row; ORDAVIK_ROW_LANGUAGE is expanded
// at that entry, so it has the value in force there.
constexpr Row kRows[] = {
#define ORDAVIK_TEXT(text, string) {ORDAVIK_ROW_LANGUAGE, text, string},
#include "ordavik-cert/texts.inc"
#undef ORDAVIK_TEXT
};

}  // namespace

std::string Say(Text text) {
  const Row* row = ordavik::win32::FindTextForUser(kRows, text);
  return row != nullptr ? row->string : std::string();
}

std::vector<Text> MissingTexts(LANGID language) {
  return ordavik::win32::MissingTexts(kRows, language);
}

std::string Fill(std::string text, const std::string& insert) {
  // Plain replacement, not printf: percent signs in the insert stay as they are, and a text
  // without the mark comes back unchanged.
  const std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, insert);
  return text;
}

std::string Describe(DWORD code) {
  LPWSTR buffer = nullptr;
  // With ALLOCATE_BUFFER the call allocates the text and stores its address in buffer, hence the
  // cast of a pointer to the pointer. The length it returns leaves out the terminating null.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code, 0,
                     reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) {
    text = ordavik::win32::Utf16ToUtf8(std::u16string_view(buffer, length)).value_or("");
  }
  // Reached on failure too, where buffer is still null, which LocalFree accepts.
  LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string Report(const std::string& operation, DWORD code) {
  char hex[16];
  // Upper-case digits without padding: code 5 reads 0x5.
  std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(code));
  return Say(Text::ReportOperation) + operation + Say(Text::ReportCode) + hex + "\n" +
         Say(Text::ReportDescription) + Describe(code);
}

}  // namespace ordavik::cert
