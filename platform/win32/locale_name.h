// SPDX-License-Identifier: Apache-2.0
// The locale the user's environment names for the program's language.
#pragma once

#include <string>

namespace ordavik::win32 {

// The first of LANGUAGE (its first non-empty ':'-separated entry), LC_ALL,
// LC_MESSAGES, LANG that is set and not empty, exactly as written ("de",
// "ru_RU.UTF-8", "el_GR.UTF-8@euro", "C"); empty when none is. The same
// precedence gettext uses for message catalogues. Read afresh on every call.
std::string UserLocaleName();

}  // namespace ordavik::win32
