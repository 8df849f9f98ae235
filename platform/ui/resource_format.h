// SPDX-License-Identifier: Apache-2.0
// Resource data the toolkit layer reads: dialog templates, string tables and
// icons, each kept per language as plain compiled-in tables.
//
// A program (or a test) describes its resources in an AFX_RESOURCE_MODULE and
// hands it to AfxRegisterResources before the first lookup. Every lookup asks
// by number only; the layer picks the language from
// GetUserDefaultUILanguage(): the user's language, then language neutral (0),
// then 1033, then whatever language the number exists in.
#pragma once

#include <cstddef>

#include "platform/win32/types.h"

// ---- window and control styles (numeric values as on Windows) -------------------

inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_BORDER = 0x00800000;
inline constexpr DWORD WS_VSCROLL = 0x00200000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_GROUP = 0x00020000;
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD WS_EX_APPWINDOW = 0x00040000;

inline constexpr DWORD DS_MODALFRAME = 0x80;
inline constexpr DWORD DS_SETFONT = 0x40;
inline constexpr DWORD DS_FIXEDSYS = 0x08;
inline constexpr DWORD DS_SHELLFONT = DS_SETFONT | DS_FIXEDSYS;

inline constexpr DWORD BS_PUSHBUTTON = 0x0;
inline constexpr DWORD BS_DEFPUSHBUTTON = 0x1;

inline constexpr DWORD SS_LEFT = 0x0;
inline constexpr DWORD SS_ICON = 0x3;
inline constexpr DWORD SS_LEFTNOWORDWRAP = 0xC;

inline constexpr DWORD ES_LEFT = 0x0;
inline constexpr DWORD ES_AUTOHSCROLL = 0x80;

inline constexpr DWORD LBS_NOTIFY = 0x1;
inline constexpr DWORD LBS_SORT = 0x2;
inline constexpr DWORD LBS_NOINTEGRALHEIGHT = 0x100;

// Language-neutral resources (the icon).
inline constexpr LANGID LANG_ID_NEUTRAL = 0;

// ---- dialog template ----------------------------------------------------------

// The kind of a control, as the template's window class names it.
enum class AfxControlClass { Button, Static, Edit, ListBox };

// One control of a template. Rectangles are in dialog units. `text` is the
// control's text (UTF-16, may hold '\n'; null means empty); for a static with
// SS_ICON, `iconId` names the icon shown and `text` is unused.
struct AFX_DLGITEM {
  WORD id;
  AfxControlClass kind;
  DWORD style;  // WS_* | BS_*/SS_*/ES_*/LBS_*
  short x, y, cx, cy;
  const WCHAR* text;
  UINT iconId;
};

// A dialog template. `x`,`y` is the template position; at 0,0 the dialog is
// centred on the screen. `cx`,`cy` is the client
// area in dialog units. `fontFace` "MS Shell Dlg" (or null) means the desktop's
// default sans-serif face; `pointSize` its size. Items are in template order,
// which is also the Tab order.
struct AFX_DLGTEMPLATE {
  DWORD style;
  DWORD exStyle;
  short x, y, cx, cy;
  const WCHAR* caption;
  const WCHAR* fontFace;
  WORD pointSize;
  const AFX_DLGITEM* items;
  std::size_t itemCount;
};

struct AFX_DIALOG_RESOURCE {
  UINT id;
  LANGID language;
  const AFX_DLGTEMPLATE* dialog;
};

// ---- string table ---------------------------------------------------------------

struct AFX_STRING_RESOURCE {
  UINT id;
  LANGID language;
  const WCHAR* text;  // UTF-16, NUL-terminated; may hold '\n'
};

// ---- icons -----------------------------------------------------------------------

// One icon group: its images as XPM data (each a complete XPM array, as
// compiled in from a .xpm file), largest first. Loaded with LoadIcon.
struct AFX_ICON_RESOURCE {
  UINT id;
  LANGID language;
  const char* const* const* images;
  std::size_t imageCount;
};

// ---- module -----------------------------------------------------------------------

struct AFX_RESOURCE_MODULE {
  const AFX_DIALOG_RESOURCE* dialogs;
  std::size_t dialogCount;
  const AFX_STRING_RESOURCE* strings;
  std::size_t stringCount;
  const AFX_ICON_RESOURCE* icons;
  std::size_t iconCount;
};

// Adds a module to the modules searched by every lookup (dialogs, strings,
// icons); modules registered earlier are searched first. The module is not
// copied: it must outlive every lookup (static data). Registering the same
// module twice has no effect. Not thread-safe: call from the UI thread.
void AfxRegisterResources(const AFX_RESOURCE_MODULE* module);

// The template with that number in the user's language (fallbacks above), or
// null when no module has it.
const AFX_DLGTEMPLATE* AfxFindDialogTemplate(UINT id);

// The string with that number in the user's language (fallbacks above), or
// null when no module has it.
const WCHAR* AfxFindString(UINT id);
