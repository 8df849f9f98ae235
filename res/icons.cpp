// SPDX-License-Identifier: Apache-2.0
// Icon group IDR_MAINFRAME (128), language neutral: 32x32 and 16x16 images
// with palettes of at most 256 colours, rendered at build time from
// res/ordavik.svg (see res/CMakeLists.txt), the drawing the desktop's icons
// come from too.
#include "res/resource.h"
#include "res/resources_internal.h"

#include "icon128_16.xpm"
#include "icon128_32.xpm"

namespace {
const char* const* const kMainImages[] = {icon128_32_xpm, icon128_16_xpm};
}

const AFX_ICON_RESOURCE kOrdavikIcons[] = {
    {IDR_MAINFRAME, LANG_ID_NEUTRAL, kMainImages, std::size(kMainImages)},
};
const std::size_t kOrdavikIconCount = std::size(kOrdavikIcons);

const AFX_RESOURCE_MODULE& OrdavikResources() {
  static const AFX_RESOURCE_MODULE module = {kOrdavikDialogs, kOrdavikDialogCount,
                                             kOrdavikStrings, kOrdavikStringCount,
                                             kOrdavikIcons,   kOrdavikIconCount};
  return module;
}
