// SPDX-License-Identifier: Apache-2.0
// The main dialog: owns every control wrapper and data member the other parts
// read and write, binds the four commands to their handlers, and of its own
// only fills the lists when it opens, paints its icon while minimised,
// supplies the drag icon and colours the result word.
//
// The command handlers are implemented beside the work they do:
// OnRefresh and OnProviderSelChange in keystore/lists.cpp, OnBrowse in
// keystore/cert_file.cpp, OnWriteCert in keystore/cert_write.cpp.
#pragma once

#include "platform/ui/afxwin.h"
#include "res/resource.h"

// Where the icon of a minimised dialog is drawn: centred in the client area,
// each coordinate (client - icon + 1) / 2 with the division truncating toward
// zero, so a client one pixel smaller than the icon still gives 0.
struct IconOrigin {
  int x;
  int y;
};
IconOrigin MinimisedIconOrigin(int clientWidth, int clientHeight, int iconWidth, int iconHeight);

// Result word colours (COLORREF, 0x00BBGGRR).
inline constexpr COLORREF kStatusBlack = RGB(0, 0, 0);
inline constexpr COLORREF kStatusRed = RGB(255, 0, 0);
inline constexpr COLORREF kStatusGreen = RGB(0, 255, 0);

class GOrdavik_Dlg : public CDialog {
 public:
  // Template IDD_MAIN, no parent, members at their start values; the icon
  // IDR_MAINFRAME is loaded now (null when missing: the dialog then has none).
  GOrdavik_Dlg();
  // Releases the members in reverse order; the icon is a shared resource icon
  // and is not destroyed.
  ~GOrdavik_Dlg() override;

  // Refills both lists and selects the preferred provider (keystore/lists.h).
  void OnRefresh();
  // Refills the container list for the provider now selected.
  void OnProviderSelChange();
  // Lets the user choose the certificate file; on OK the path becomes
  // m_certPath and is pushed into the path field.
  void OnBrowse();
  // Writes the certificate named by the path field onto the selected
  // container's matching key pair, then rebuilds the lists.
  void OnWriteCert();

  // Members, in this order; the status members are changed only through
  // status.h.
  HICON m_hIcon;
  CListBox m_providerList;    // control IDC_PROVIDER_LIST
  CListBox m_containerList;   // control IDC_CONTAINER_LIST
  CString m_certPath;         // text of IDC_CERT_PATH
  CString m_lastStatus;       // text of IDC_LAST_STATUS
  CStatic m_statusInfoLabel;  // control IDC_STATUS_INFO_LABEL
  CString m_statusInfo;       // text of IDC_STATUS_INFO
  COLORREF m_statusColor;     // text colour of IDC_LAST_STATUS

  // Message handlers (public so that tests can drive them directly).
  // Draws the icon centred while minimised, else the base dialog's painting.
  void OnPaint();
  // The icon shown while the minimised window is dragged: m_hIcon.
  HCURSOR OnQueryDragIcon();
  // The base handler's brush; the text colour becomes m_statusColor for
  // control IDC_LAST_STATUS only.
  HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT ctlColor);
  // Default processing only: the dialog has no system menu of its own.
  void OnSysCommand(UINT id, LPARAM lParam);

 protected:
  // Attaches and exchanges, in this order and without validation: 1002, 1005
  // (attached), 1007, 1012 (text), 1013 (attached), 1014 (text).
  void DoDataExchange(CDataExchange* dx) override;
  // Base initialisation, the window icons, the first fill of the lists;
  // returns TRUE so the focus goes to the first Tab stop (Refresh).
  BOOL OnInitDialog() override;

  DECLARE_MESSAGE_MAP()
};
