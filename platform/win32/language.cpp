// SPDX-License-Identifier: Apache-2.0
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/win32/locale_name.h"
#include "platform/win32/win32.h"

namespace {

// A POSIX locale or gettext language name is Russian when its language part is
// "ru": "ru", "ru_RU", "ru_RU.UTF-8", "ru_UA", "ru@...". "rus" or "run" are not.
bool IsRussian(std::string_view name) {
  if (name.size() < 2) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (lower(name[0]) != 'r' || lower(name[1]) != 'u') return false;
  if (name.size() == 2) return true;
  char next = name[2];
  return next == '_' || next == '.' || next == '@' || next == '-';
}

// The first entry of LANGUAGE's ':'-separated list that is not empty; empty
// when there is none, so that a LANGUAGE of only separators counts as unset.
std::string_view FirstLanguageEntry(std::string_view list) {
  while (!list.empty()) {
    std::size_t colon = list.find(':');
    std::string_view entry = list.substr(0, colon);
    if (!entry.empty()) return entry;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace

std::string ordavik::win32::UserLocaleName() {
  // LANGUAGE's first entry, then LC_ALL, LC_MESSAGES and LANG, whatever
  // LC_ALL says. gettext differs here: it ignores LANGUAGE under the C
  // locale (LANGUAGE=ru LC_ALL=C gives Russian here, English under gettext).
  std::string_view choice;
  if (const char* language = std::getenv("LANGUAGE")) choice = FirstLanguageEntry(language);
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!choice.empty()) break;
    if (const char* value = std::getenv(name)) choice = value;
  }
  return std::string(choice);
}

LANGID GetUserDefaultUILanguage() {
  return IsRussian(ordavik::win32::UserLocaleName()) ? LANG_ID_RUSSIAN : LANG_ID_ENGLISH_US;
}
