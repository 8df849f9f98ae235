// SPDX-License-Identifier: Apache-2.0
// String table 101..109 in every language the program speaks
// (strings/<language>.def).
#include <iterator>

#include "res/resource.h"
#include "res/resources_internal.h"

const AFX_STRING_RESOURCE kOrdavikStrings[] = {
#define ORDAVIK_STRING(id, text) {id, ORDAVIK_ROW_LANGUAGE, text},
#include "res/strings.inc"
#undef ORDAVIK_STRING
};
// Nine texts in two languages give 18. The value is a compile-time constant, so it is already set
// when OrdavikResources() copies it on its first call.
const std::size_t kOrdavikStringCount = std::size(kOrdavikStrings);
