// SPDX-License-Identifier: Apache-2.0
#include "app/ordavik_dlg.h"

// Runs the main dialog's window side. Opening goes from the constructor's start values through
// OnInitDialog, where the base call attaches the controls, to OnRefresh for the first fill. After
// that DoDataExchange carries the path and status texts between members and controls, while the
// status colour takes effect only when a control asks for it through OnCtlColor.
IconOrigin MinimisedIconOrigin(int clientWidth, int clientHeight, int iconWidth, int iconHeight) {
  // C++ integer division truncates toward zero, which is what the centring
  // needs when the client is narrower than the icon.
  return IconOrigin{(clientWidth - iconWidth + 1) / 2, (clientHeight - iconHeight + 1) / 2};
}

GOrdavik_Dlg::GOrdavik_Dlg()
    : CDialog(IDD_MAIN, nullptr),
      m_hIcon(AfxGetApp() != nullptr ? AfxGetApp()->LoadIcon(IDR_MAINFRAME) : nullptr),
      m_lastStatus(u"Unknown"),
      m_statusInfo(u"Unknown"),
      m_statusColor(kStatusBlack) {}

GOrdavik_Dlg::~GOrdavik_Dlg() = default;

BEGIN_MESSAGE_MAP(GOrdavik_Dlg, CDialog)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_WM_CTLCOLOR()
ON_BN_CLICKED(IDC_BROWSE, &GOrdavik_Dlg::OnBrowse)
ON_BN_CLICKED(IDC_WRITE_CERT, &GOrdavik_Dlg::OnWriteCert)
ON_LBN_SELCHANGE(IDC_PROVIDER_LIST, &GOrdavik_Dlg::OnProviderSelChange)
ON_BN_CLICKED(IDC_REFRESH, &GOrdavik_Dlg::OnRefresh)
END_MESSAGE_MAP()

void GOrdavik_Dlg::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Control(dx, IDC_PROVIDER_LIST, m_providerList);
  DDX_Control(dx, IDC_CONTAINER_LIST, m_containerList);
  DDX_Text(dx, IDC_CERT_PATH, m_certPath);
  DDX_Text(dx, IDC_LAST_STATUS, m_lastStatus);
  DDX_Control(dx, IDC_STATUS_INFO_LABEL, m_statusInfoLabel);
  DDX_Text(dx, IDC_STATUS_INFO, m_statusInfo);
}

BOOL GOrdavik_Dlg::OnInitDialog() {
  // Must come first: the base call runs the first data exchange, which attaches the list wrappers
  // that OnRefresh fills below.
  CDialog::OnInitDialog();

  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);

  OnRefresh();

  return TRUE;
}

void GOrdavik_Dlg::OnPaint() {
  if (IsIconic()) {
    // Constructing the paint DC marks the update region as painted; without it WM_PAINT would keep
    // coming.
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);

    const int iconWidth = GetSystemMetrics(SM_CXICON);
    const int iconHeight = GetSystemMetrics(SM_CYICON);
    CRect client;
    GetClientRect(&client);
    // A 36-pixel client and a 32-pixel icon give (36 - 32 + 1) / 2 = 2; a 20-pixel client gives
    // -11 / 2 = -5.
    const IconOrigin at =
        MinimisedIconOrigin(client.Width(), client.Height(), iconWidth, iconHeight);

    dc.DrawIcon(at.x, at.y, m_hIcon);
  } else {
    CDialog::OnPaint();
  }
}

HCURSOR GOrdavik_Dlg::OnQueryDragIcon() { return m_hIcon; }

HBRUSH GOrdavik_Dlg::OnCtlColor(CDC* dc, CWnd* wnd, UINT ctlColor) {
  HBRUSH brush = CDialog::OnCtlColor(dc, wnd, ctlColor);
  if (wnd != nullptr && dc != nullptr && wnd->GetDlgCtrlID() == IDC_LAST_STATUS) {
    // Set after the base call, so that a text colour chosen there cannot replace this one.
    dc->SetTextColor(m_statusColor);
  }
  return brush;
}

// Default() forwards the message being handled with its original parameters, so neither argument
// is needed.
void GOrdavik_Dlg::OnSysCommand(UINT /*id*/, LPARAM /*lParam*/) { Default(); }
