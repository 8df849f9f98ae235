// SPDX-License-Identifier: Apache-2.0
#include "app/ordavik_app.h"

#include "app/ordavik_dlg.h"

GOrdavik_App theApp;

BEGIN_MESSAGE_MAP(GOrdavik_App, CWinApp)
ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

GOrdavik_App::GOrdavik_App() : CWinApp(nullptr) {}

GOrdavik_App::~GOrdavik_App() = default;

BOOL GOrdavik_App::InitInstance() {
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof(controls);
  controls.dwICC = ICC_WIN95_CLASSES;
  InitCommonControlsEx(&controls);

  CWinApp::InitInstance();

  // Handed over as the toolkit expects one; no profile value is ever read or
  // written under it.
  SetRegistryKey(u"Local AppWizard-Generated Applications");

  {
    GOrdavik_Dlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    // The dialog object ends with this block; nothing may find it as the
    // owner of a box after that.
    m_pMainWnd = nullptr;
  }

  return FALSE;
}
