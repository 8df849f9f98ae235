// SPDX-License-Identifier: Apache-2.0
// Message boxes: their flags, and AfxMessageBox.
#pragma once

#include "platform/ui/ui_types.h"

// Message-box flags: buttons (low 4 bits), icon, default button.
inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_TYPEMASK = 0xF;
inline constexpr UINT MB_ICONHAND = 0x10;
inline constexpr UINT MB_ICONSTOP = MB_ICONHAND;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONEXCLAMATION = 0x30;
inline constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
inline constexpr UINT MB_ICONASTERISK = 0x40;
inline constexpr UINT MB_ICONMASK = 0xF0;
inline constexpr UINT MB_DEFBUTTON2 = 0x100;
inline constexpr UINT MB_DEFMASK = 0xF00;

// A message box owned by the innermost open modal window (the main dialog
// while it runs modally, or a box over it), else the main window; caption the
// application's title. While a box, the file chooser or the crypt layer's PIN
// dialog is open, its owner's window is disabled as a Windows owner is: no
// input and no accessibility action reaches the owner's controls, so no
// command can start beneath it and the owner cannot be closed under it; when
// it closes, the owner is enabled again (only if the box disabled it: boxes
// nest) with the focus back on the control that had it. Buttons from
// MB_OK, MB_OKCANCEL or MB_YESNO (any other value: MB_OK); icon from MB_ICON*
// (without one, MB_OK/MB_OKCANCEL get the warning icon and MB_YESNO the
// question icon); default button the first unless MB_DEFBUTTON2. Button texts
// follow the user's language. Returns the answer (IDOK, IDCANCEL, IDYES,
// IDNO), or 0 when no box can be shown (no QApplication). `helpId` is ignored.
int AfxMessageBox(const WCHAR* text, UINT type = MB_OK, UINT helpId = 0);
// The same with a string-table entry as the text.
int AfxMessageBox(UINT textId, UINT type = MB_OK, UINT helpId = 0);
