// SPDX-License-Identifier: Apache-2.0
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/win32/locale_name.h"
#include "platform/win32/win32.h"

namespace {

constexpr ordavik::win32::ProgramLanguage kLanguages[] = {
#define ORDAVIK_LANGUAGE(id, tag) {id, #tag},
#include "platform/win32/languages.def"
#undef ORDAVIK_LANGUAGE
};

// Whether the language part of a POSIX locale or gettext language name is
// `tag`: "ru", "ru_RU", "ru_RU.UTF-8", "ru_UA", "ru@..." for "ru"; "rus" or
// "run" are not.
bool LanguagePartIs(std::string_view name, std::string_view tag) {
  if (name.size() < tag.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (lower(name[i]) != tag[i]) return false;
  }
  if (name.size() == tag.size()) return true;
  const char next = name[tag.size()];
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

std::span<const ordavik::win32::ProgramLanguage> ordavik::win32::ProgramLanguages() {
  return kLanguages;
}

bool ordavik::win32::SpeaksLanguage(DWORD id) {
  for (const ProgramLanguage& language : kLanguages) {
    if (language.id == id) return true;
  }
  return false;
}

LANGID GetUserDefaultUILanguage() {
  const std::string name = ordavik::win32::UserLocaleName();
  for (const ordavik::win32::ProgramLanguage& language : kLanguages) {
    if (LanguagePartIs(name, language.tag)) return language.id;
  }
  return kLanguages[0].id;
}
