// Icon group IDR_MAINFRAME (128), language neutral: 32x32 and 16x16 images,
// 256-colour palettes with a handful of entries.
#include "res/resource.h"
#include "res/resources_internal.h"

#include "res/icon128_16.xpm"
#include "res/icon128_32.xpm"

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
