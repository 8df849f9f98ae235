// SPDX-License-Identifier: Apache-2.0
// CDialog: a modal (or, for tests, modeless) dialog built from a template.
#pragma once

#include <memory>

#include "platform/ui/wnd.h"

// A dialog built from a template. DoModal runs it modally; Create shows it
// modelessly (tests). The window exists from the start of DoModal/Create until
// the modal run ends or DestroyWindow; the object may outlive it.
//
// Window behaviour: title bar without close, minimise or maximise buttons;
// fixed client size from the template in dialog units (the dialog font's
// average character width and height: x*w/4, y*h/8); centred on the screen
// for a template at 0,0, the window manager's frame included (centred again
// once the frame is known); own taskbar entry (WS_EX_APPWINDOW); Tab order is
// template order; the arrow keys move the focus from a push button to the
// next (Right, Down) or previous (Left, Up) focusable control of its
// navigation group, wrapping within it (a group starts at a WS_GROUP control,
// or the first, and runs until the next WS_GROUP control); Enter presses the
// focused push button, otherwise the BS_DEFPUSHBUTTON (or sends IDOK when
// there is none), and the button Enter would press is the one drawn as the
// default; Esc sends IDCANCEL;
// the window manager's close sends WM_SYSCOMMAND SC_CLOSE; F1 sends ID_HELP;
// controls send BN_CLICKED and LBN_SELCHANGE as WM_COMMAND. Every colour
// request (each control's and the dialog's own) goes to WM_CTLCOLOR while the
// control paints; a text colour set there is the control's text colour for
// that paint.
//
// Static texts keep their template rectangle: a text that does not fit shows
// the lines that do, the last one ending in an ellipsis, with the whole text
// as the tooltip (only then) and as the accessible name (never repeated as the
// description); a mouse selection copies the whole text when it reaches the
// ellipsis. Line breaks that end a text are not shown; GetWindowText returns
// the text exactly as set.
class CDialog : public CWnd {
 public:
  explicit CDialog(UINT templateId, CWnd* parent = nullptr);
  ~CDialog() override;

  // Creates the window from the template, calls OnInitDialog, shows it and
  // runs until EndDialog. Returns the EndDialog result, or -1 when the
  // template is missing or the window cannot be made (no QApplication).
  virtual INT_PTR DoModal();
  // Creates and shows the window modelessly (OnInitDialog runs). FALSE when
  // the template is missing, the window already exists or there is no
  // QApplication.
  BOOL Create(UINT templateId, CWnd* parent = nullptr);
  // Destroys the window (detaching every wrapper). TRUE when one existed.
  BOOL DestroyWindow();
  // Ends the modal run with `result` (hides a modeless dialog).
  void EndDialog(int result);

  // Base initialisation: pushes the members into the controls
  // (UpdateData(FALSE)); returns TRUE (focus to the first Tab stop).
  virtual BOOL OnInitDialog();
  // Pulls the controls into the members and ends with IDOK.
  virtual void OnOK();
  // Ends with IDCANCEL without pulling.
  virtual void OnCancel();

 protected:
  const AFX_MSGMAP* GetMessageMap() const override;
  static const AFX_MSGMAP* GetThisMessageMap();

 private:
  friend class CWnd;
  friend struct AfxWindowAccess;
  friend void DDX_Control(CDataExchange* dx, int id, CWnd& control);
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  UINT m_templateId;
  CWnd* m_parent;
};
