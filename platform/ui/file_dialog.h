// SPDX-License-Identifier: Apache-2.0
// The file chooser: CFileDialog and the open-file parameters the program
// sets.
#pragma once

#include <string>

#include "platform/ui/cstring.h"
#include "platform/ui/ui_types.h"

class CWnd;

// File chooser flags.
inline constexpr DWORD OFN_OVERWRITEPROMPT = 0x2;
inline constexpr DWORD OFN_HIDEREADONLY = 0x4;

// The open-file parameters the program may set directly. lpstrFilter: pairs
// of display text and pattern(s) (';'-separated), each NUL-terminated, the
// list ended by an empty text. lpstrFile/nMaxFile: the name buffer, holding
// the starting name on entry and the chosen full path on IDOK.
struct OPENFILENAMEW {
  CWnd* hwndOwner;
  const WCHAR* lpstrFilter;
  WCHAR* lpstrFile;
  DWORD nMaxFile;
  DWORD Flags;
  const WCHAR* lpstrDefExt;
};

// The file chooser (Qt's own widget dialog, never a native one, so that it
// looks the same everywhere and tests can drive it). Open mode accepts any
// typed name; the default extension is added to a name typed without one.
// Its list of file types shows each filter entry's display text alone.
class CFileDialog {
 public:
  // `defaultExt`, `fileName` and `filter` (in the "text|pattern|...|" form,
  // '|' for NUL) may be null. The name buffer starts as an internal one of
  // 260 units holding `fileName`.
  CFileDialog(BOOL openFileDialog, const WCHAR* defaultExt = nullptr,
              const WCHAR* fileName = nullptr, DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
              const WCHAR* filter = nullptr, CWnd* parent = nullptr);
  virtual ~CFileDialog();
  CFileDialog(const CFileDialog&) = delete;
  CFileDialog& operator=(const CFileDialog&) = delete;

  // Runs the chooser modally over its owner (hwndOwner, else AfxMessageBox's
  // owner), which is disabled while the chooser is open. The chosen path gets
  // "." + lpstrDefExt when its file name has no '.' and lpstrDefExt is not
  // null or empty. IDOK: that full path (with its terminator) is in
  // m_ofn.lpstrFile. IDCANCEL when the user cancels, when that path does not
  // fit nMaxFile units with its terminator (the buffer is then unchanged), or
  // when there is no QApplication.
  INT_PTR DoModal();
  // The path in the name buffer.
  CString GetPathName() const;

  OPENFILENAMEW m_ofn;

 private:
  BOOL m_open;
  CWnd* m_parent;
  std::u16string m_filterStore;
  WCHAR m_fileBuffer[260];
};
