// SPDX-License-Identifier: Apache-2.0
// The toolkit's plain types and constants: message parameters, handles,
// colours, rectangles, the dialog results, window messages and their codes,
// and the two system calls the program's start-up and painting make.
// Numeric values are those the program's code expects.
#pragma once

#include <cstdint>

#include "platform/win32/types.h"

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using INT_PTR = std::intptr_t;
using COLORREF = DWORD;  // 0x00BBGGRR

// Opaque handles. An HICON comes from LoadIcon and lives until the process
// ends (shared resource icons are never destroyed); an HCURSOR is the same
// kind of handle. An HBRUSH from OnCtlColor is the layer's token for "the
// default brush of that kind of control"; nothing else is drawn with it. An
// HDC names a CDC for the duration of one paint.
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HDC__;
using HDC = HDC__*;

constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) |
         (static_cast<COLORREF>(b) << 16);
}
constexpr BYTE GetRValue(COLORREF c) { return static_cast<BYTE>(c & 0xFF); }
constexpr BYTE GetGValue(COLORREF c) { return static_cast<BYTE>((c >> 8) & 0xFF); }
constexpr BYTE GetBValue(COLORREF c) { return static_cast<BYTE>((c >> 16) & 0xFF); }

struct RECT {
  LONG left = 0, top = 0, right = 0, bottom = 0;
};
using LPRECT = RECT*;

class CRect : public RECT {
 public:
  CRect() = default;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

// Dialog results and message-box answers.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// ShowWindow commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;

// Messages the layer routes through message maps.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_ICONERASEBKGND = 0x0027;
inline constexpr UINT WM_QUERYDRAGICON = 0x0037;
inline constexpr UINT WM_SETICON = 0x0080;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_CTLCOLOR = 0x0019;  // every colour request goes through this one

// WM_SETICON kinds.
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;

// WM_SYSCOMMAND commands.
inline constexpr UINT SC_CLOSE = 0xF060;

// WM_COMMAND notification codes.
inline constexpr UINT BN_CLICKED = 0;
inline constexpr UINT LBN_SELCHANGE = 1;

// nCtlColor of OnCtlColor: which kind of control asks.
inline constexpr UINT CTLCOLOR_EDIT = 1;
inline constexpr UINT CTLCOLOR_LISTBOX = 2;
inline constexpr UINT CTLCOLOR_BTN = 3;
inline constexpr UINT CTLCOLOR_DLG = 4;
inline constexpr UINT CTLCOLOR_STATIC = 6;

// System metrics.
inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;

// The help command F1 sends.
inline constexpr UINT ID_HELP = 57670;

// Common controls.
inline constexpr DWORD ICC_WIN95_CLASSES = 0xFF;
struct INITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
};
// Nothing to prepare on this platform: Qt's widgets need no registration.
// Returns TRUE for a structure of size 8, FALSE otherwise (null, other size).
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc);

// Icon size (SM_CXICON/SM_CYICON: 32); 0 for other indices.
int GetSystemMetrics(int index);
