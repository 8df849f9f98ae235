// SPDX-License-Identifier: Apache-2.0
// CWnd, a window over its Qt widget (the dialog or one of its controls), and
// data exchange between a dialog's controls and the program's members.
#pragma once

#include "platform/ui/cstring.h"
#include "platform/ui/message_box.h"
#include "platform/ui/message_map.h"
#include "platform/ui/ui_types.h"

class QWidget;

class CDataExchange;
class CDialog;

// A window: the dialog itself or one of its controls. A CWnd is attached to a
// Qt widget while that window exists; an unattached CWnd does nothing (calls
// return 0/FALSE/LB_ERR and change nothing). Control wrappers that the program
// owns (members attached by DDX_Control) are detached when the dialog's window
// is destroyed; the temporary wrappers GetDlgItem hands out belong to the
// dialog and live as long as its window.
class CWnd : public CCmdTarget {
 public:
  CWnd() = default;
  ~CWnd() override;

  // The Qt widget behind this window, or null when not attached. For tests.
  QWidget* GetSafeQWidget() const { return m_widget; }
  // The control id (0 for the dialog).
  int GetDlgCtrlID() const { return m_id; }

  // The control with that id in this dialog: the program's attached member
  // when there is one, otherwise a wrapper owned by the dialog. Null when no
  // such control exists or this window is not created.
  CWnd* GetDlgItem(int id) const;

  // Hides (SW_HIDE) or shows (any other command) the window. Returns TRUE
  // when the window was visible before.
  BOOL ShowWindow(int command);
  // TRUE when this window and its parents are visible.
  BOOL IsWindowVisible() const;
  // Enables or disables input; returns TRUE when it was disabled before.
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const;
  void SetWindowText(const WCHAR* text);
  void GetWindowText(CString& text) const;
  // The client rectangle in pixels: left and top 0.
  void GetClientRect(LPRECT rect) const;
  // TRUE when the (top-level) window is minimised.
  BOOL IsIconic() const;

  // Sets the window's large (big TRUE) or small icon; returns the previous
  // icon of that kind (null at first). The icon is not copied or owned.
  HICON SetIcon(HICON icon, BOOL big);
  HICON GetIcon(BOOL big) const;

  // Sends a message to this window through its message map; messages the map
  // does not handle get the default processing of WM_COMMAND (routed on to
  // the application), WM_SYSCOMMAND (SC_CLOSE becomes IDCANCEL; other
  // commands do nothing), WM_SETICON (wParam ICON_BIG/ICON_SMALL, lParam HICON; result
  // the previous icon), WM_ICONERASEBKGND (wParam an HDC: fills the client
  // area with the window's background colour), WM_QUERYDRAGICON (0), WM_CLOSE
  // (as SC_CLOSE). An exception that escapes a handler is shown in a message
  // box (owner: this window) and the result is 0; the window stays open.
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

  // Runs data exchange: FALSE pushes members into controls, TRUE pulls the
  // controls into members. Always TRUE (no validation exists).
  BOOL UpdateData(BOOL saveAndValidate = TRUE);

  // A message box owned by this window. `caption` null: the application's
  // title. Same flags and answers as AfxMessageBox, without its default icon;
  // this window's dialog is disabled while the box is open.
  int MessageBox(const WCHAR* text, const WCHAR* caption = nullptr, UINT type = MB_OK);

  // Default colour handling: the control's own colours and the layer's
  // default brush token for that kind (never null). Touches nothing in `dc`.
  HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT ctlColor);
  // Default painting: nothing beyond what the toolkit draws itself.
  void OnPaint();
  // Default system command processing (see SendMessage).
  void OnSysCommand(UINT id, LPARAM lParam);
  // Default processing of the message being handled right now (the one whose
  // handler calls Default).
  LRESULT Default();

 protected:
  virtual void DoDataExchange(CDataExchange* dx);
  const AFX_MSGMAP* GetMessageMap() const override;
  static const AFX_MSGMAP* GetThisMessageMap();

 private:
  friend class CDialog;
  friend class CListBox;
  friend class CStatic;
  friend class CWinApp;
  friend struct AfxWindowAccess;
  friend void DDX_Control(CDataExchange* dx, int id, CWnd& control);
  LRESULT DefaultProcessing(AFX_MSG& msg);

  QWidget* m_widget = nullptr;
  int m_id = 0;
  CDialog* m_dialog = nullptr;  // for a control: its dialog
  HICON m_iconBig = nullptr;
  HICON m_iconSmall = nullptr;
  AFX_MSG* m_currentMsg = nullptr;
};

// ---- data exchange --------------------------------------------------------------------

class CDataExchange {
 public:
  CDataExchange(CWnd* dialog, BOOL saveAndValidate)
      : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
  BOOL m_bSaveAndValidate;  // TRUE: controls -> members
  CWnd* m_pDlgWnd;
};

// Attaches `control` to the dialog's control `id` on the first exchange (both
// directions); later exchanges do nothing. An id with no control leaves it
// unattached.
void DDX_Control(CDataExchange* dx, int id, CWnd& control);
// Pull: `value` becomes the control's text. Push: the control's text becomes
// `value`. An id with no control does nothing.
void DDX_Text(CDataExchange* dx, int id, CString& value);
