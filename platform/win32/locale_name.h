// SPDX-License-Identifier: Apache-2.0
// The languages the program speaks, and the locale the user's environment
// names for its language.
#pragma once

#include <span>
#include <string>

#include "platform/win32/types.h"

namespace ordavik::win32 {

// The first of LANGUAGE (its first non-empty ':'-separated entry), LC_ALL,
// LC_MESSAGES, LANG that is set and not empty, exactly as written ("de",
// "ru_RU.UTF-8", "el_GR.UTF-8@euro", "C"); empty when none is. LANGUAGE
// counts under any LC_ALL, which gettext's rule does not. Read afresh on
// every call.
std::string UserLocaleName();

// A language the program speaks (languages.def): its Windows language ID and
// the language part of the locale names that choose it ("ru").
struct ProgramLanguage {
  LANGID id;
  const char* tag;
};

// Every language the program speaks, its default first.
std::span<const ProgramLanguage> ProgramLanguages();

// True when the program speaks the language `id`.
bool SpeaksLanguage(DWORD id);

}  // namespace ordavik::win32
