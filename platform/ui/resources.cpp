// SPDX-License-Identifier: Apache-2.0
// The registry of resource modules and the lookups by number and language.
#include <map>
#include <memory>
#include <vector>

#include <QPixmap>

#include "platform/ui/internal.h"
#include "platform/ui/resource_format.h"
#include "platform/win32/text_table.h"
#include "platform/win32/win32.h"

namespace {

std::vector<const AFX_RESOURCE_MODULE*>& Modules() {
  static std::vector<const AFX_RESOURCE_MODULE*> modules;
  return modules;
}

// Finds the entry with `id` in the order the platform's resource lookup
// uses: the user's language, neutral, US English, then any language.
template <class Entry, class Get>
const Entry* Find(UINT id, LANGID language, Get get) {
  const LANGID order[] = {language, LANG_ID_NEUTRAL, LANG_ID_ENGLISH_US};
  for (LANGID want : order) {
    for (const AFX_RESOURCE_MODULE* m : Modules()) {
      auto [entries, count] = get(*m);
      for (std::size_t i = 0; i < count; ++i)
        if (entries[i].id == id && entries[i].language == want) return &entries[i];
    }
  }
  for (const AFX_RESOURCE_MODULE* m : Modules()) {
    auto [entries, count] = get(*m);
    for (std::size_t i = 0; i < count; ++i)
      if (entries[i].id == id) return &entries[i];
  }
  return nullptr;
}

}  // namespace

void AfxRegisterResources(const AFX_RESOURCE_MODULE* module) {
  if (!module) return;
  auto& modules = Modules();
  for (const AFX_RESOURCE_MODULE* m : modules)
    if (m == module) return;
  modules.push_back(module);
}

const AFX_DLGTEMPLATE* AfxFindDialogTemplate(UINT id) {
  const AFX_DIALOG_RESOURCE* r =
      Find<AFX_DIALOG_RESOURCE>(id, GetUserDefaultUILanguage(), [](const AFX_RESOURCE_MODULE& m) {
        return std::pair{m.dialogs, m.dialogCount};
      });
  return r ? r->dialog : nullptr;
}

const WCHAR* AfxFindString(UINT id) {
  const AFX_STRING_RESOURCE* r =
      Find<AFX_STRING_RESOURCE>(id, GetUserDefaultUILanguage(), [](const AFX_RESOURCE_MODULE& m) {
        return std::pair{m.strings, m.stringCount};
      });
  return r ? r->text : nullptr;
}

HICON CWinApp::LoadIcon(UINT id) const {
  const AFX_ICON_RESOURCE* r =
      Find<AFX_ICON_RESOURCE>(id, GetUserDefaultUILanguage(), [](const AFX_RESOURCE_MODULE& m) {
        return std::pair{m.icons, m.iconCount};
      });
  if (!r) return nullptr;
  // One handle per icon entry for the whole process, as shared icons are.
  static std::map<const AFX_ICON_RESOURCE*, std::unique_ptr<HICON__>> loaded;
  auto& slot = loaded[r];
  if (!slot) {
    slot = std::make_unique<HICON__>();
    for (std::size_t i = 0; i < r->imageCount; ++i) {
      QImage image(r->images[i]);
      if (!image.isNull()) slot->images.push_back(image);
    }
  }
  return slot.get();
}

namespace ordavik::ui::detail {
namespace {

// Every layer text in every language the program speaks.
using UiTextRow = ordavik::win32::TextRow<UiText, const char16_t*>;

using enum UiText;
constexpr UiTextRow kUiTexts[] = {
#define ORDAVIK_UI_TEXT(text, string) {ORDAVIK_ROW_LANGUAGE, text, string},
#include "platform/ui/texts.inc"
#undef ORDAVIK_UI_TEXT
};

}  // namespace

QString Say(UiText text) {
  const UiTextRow* row = ordavik::win32::FindTextForUser(kUiTexts, text);
  return row != nullptr ? QString::fromUtf16(row->string) : QString();
}

std::vector<UiText> MissingUiTexts(LANGID language) {
  return ordavik::win32::MissingTexts(kUiTexts, language);
}

}  // namespace ordavik::ui::detail
