// SPDX-License-Identifier: Apache-2.0
// The control wrappers the program attaches to a dialog's controls: the
// static control and the list box.
#pragma once

#include "platform/ui/cstring.h"
#include "platform/ui/wnd.h"

// List-box results.
inline constexpr int LB_ERR = -1;

// A static control (text or icon).
class CStatic : public CWnd {};

// A single-selection list box. Sorted list boxes (LBS_SORT) keep their rows in
// the order the C library collates them for the user's LC_COLLATE (LC_ALL,
// then LC_COLLATE, then LANG, as `sort` reads them; "C" when the system lacks
// that locale), read once per fill (at ResetContent, or at the first
// AddString of a list never emptied), without regard to case (as `sort -f`);
// rows that compare equal keep the order of adding. Others keep the order of
// adding. Each row carries a 32-bit value (0 at
// first). Selections the program makes (SetCurSel, SelectString,
// ResetContent, ...) send no LBN_SELCHANGE; a selection the user makes sends
// one when the list box has LBS_NOTIFY. The class adds no data to CWnd, so a
// CWnd from GetDlgItem may be cast to it.
class CListBox : public CWnd {
 public:
  void ResetContent();
  // Adds a row (sorted position or the end); returns its index, LB_ERR when
  // not attached.
  int AddString(const WCHAR* text);
  int GetCount() const;  // LB_ERR when not attached
  // The selected row, or LB_ERR when none is selected.
  int GetCurSel() const;
  // Selects row `index` (-1 clears the selection). Returns LB_ERR for -1 or a
  // bad index (the selection is then cleared for -1, kept otherwise), else
  // the index. Sends no LBN_SELCHANGE.
  int SetCurSel(int index);
  // Selects the first row, searching from the row after `startAfter` (-1: from
  // the top) to the end and then from the top, whose text begins with `prefix`
  // without regard to case (Unicode case folding, any script). Returns its index, or LB_ERR
  // (selection unchanged) when none matches. Sends no LBN_SELCHANGE.
  int SelectString(int startAfter, const WCHAR* prefix);
  // The same search without selecting.
  int FindString(int startAfter, const WCHAR* prefix) const;
  // The text of row `index` into `text`; nothing for a bad index.
  void GetText(int index, CString& text) const;
  // The row's value (LB_ERR as DWORD for a bad index).
  DWORD GetItemData(int index) const;
  // Sets the row's value; LB_ERR for a bad index, else 0.
  int SetItemData(int index, DWORD data);
};
