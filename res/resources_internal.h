// SPDX-License-Identifier: Apache-2.0
// The tables of the resource module, defined one per source file.
#pragma once

#include <cstddef>
#include <iterator>

#include "platform/ui/resource_format.h"
#include "res/resources.h"

extern const AFX_DIALOG_RESOURCE kOrdavikDialogs[];
extern const std::size_t kOrdavikDialogCount;
extern const AFX_STRING_RESOURCE kOrdavikStrings[];
extern const std::size_t kOrdavikStringCount;
extern const AFX_ICON_RESOURCE kOrdavikIcons[];
extern const std::size_t kOrdavikIconCount;
