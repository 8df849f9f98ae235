// SPDX-License-Identifier: Apache-2.0
// Dialog template IDD_MAIN in every language the program speaks: its frame
// here, its controls in dialogs/<language>.def.
#include "platform/ui/afxwin.h"
#include "res/resource.h"
#include "res/resources_internal.h"
#include "res/version.h"

namespace {

using Control = AfxControlClass;

// Carries WS_VISIBLE, so every style built on it shows its control together with the dialog.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
constexpr DWORD kIcon = kChild | SS_ICON;
constexpr DWORD kLabel = kChild | WS_GROUP | SS_LEFT;
// Starts from WS_CHILD and not from kChild, which leaves WS_VISIBLE out: the two status info
// controls stay hidden until code shows them.
constexpr DWORD kHiddenLabel = WS_CHILD | WS_GROUP | SS_LEFT;
constexpr DWORD kButton = kChild | WS_TABSTOP | BS_PUSHBUTTON;
// Given to one button per table, the one that writes the certificate, so IDOK (Exit) is a plain
// push button and not the default.
constexpr DWORD kDefButton = kChild | WS_TABSTOP | BS_DEFPUSHBUTTON;
// LBS_NOTIFY makes the list report selection changes to the dialog; LBS_NOINTEGRALHEIGHT keeps the
// exact 56 units instead of shrinking to whole rows.
constexpr DWORD kList =
    kChild | WS_TABSTOP | WS_VSCROLL | WS_BORDER | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT;
// Sorting places a new string by its text, so a row's index need not match the order of insertion.
constexpr DWORD kSortedList = kList | LBS_SORT;
// ES_AUTOHSCROLL lets a path longer than the box be entered.
constexpr DWORD kEdit = kChild | WS_TABSTOP | WS_BORDER | ES_LEFT | ES_AUTOHSCROLL;

// A pop-up with a title bar and a modal frame, no system menu (so no close,
// minimise or maximise box), in the shell dialog font; a taskbar button of its
// own.
constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | DS_MODALFRAME | WS_VISIBLE | DS_SHELLFONT;

// Each language's controls (dialogs/<language>.def) in a template of its own,
// the frame the same in every language.
#define ORDAVIK_DIALOG_ITEM(...) {__VA_ARGS__},
#define ORDAVIK_LANGUAGE_BEGIN(id, tag) const AFX_DLGITEM k_##tag##_Items[] = {
#define ORDAVIK_LANGUAGE_END(id, tag)                                                             \
  }                                                                                               \
  ;                                                                                               \
  const AFX_DLGTEMPLATE k_##tag##_Template = {                                                    \
      kDialogStyle,    WS_EX_APPWINDOW,           0, 0, 332, 233, u"Ordavik", u"MS Shell Dlg", 8, \
      k_##tag##_Items, std::size(k_##tag##_Items)};
#include "res/dialogs.inc"
#undef ORDAVIK_LANGUAGE_END
#undef ORDAVIK_LANGUAGE_BEGIN
#undef ORDAVIK_DIALOG_ITEM

}  // namespace

const AFX_DIALOG_RESOURCE kOrdavikDialogs[] = {
#define ORDAVIK_LANGUAGE(id, tag) {IDD_MAIN, id, &k_##tag##_Template},
#include "platform/win32/languages.def"
#undef ORDAVIK_LANGUAGE
};
// Counts language variants, not dialogs: one id in two languages gives 2.
const std::size_t kOrdavikDialogCount = std::size(kOrdavikDialogs);
