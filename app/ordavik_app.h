// SPDX-License-Identifier: Apache-2.0
// The application object: starts the process, runs the main dialog modally and
// lets the process end as soon as the dialog closes.
#pragma once

#include "platform/ui/afxwin.h"

class GOrdavik_App : public CWinApp {
 public:
  // No application name: the toolkit takes the program file's name without
  // its extension as the title, and so as every message box's caption.
  GOrdavik_App();
  ~GOrdavik_App() override;

  // Prepares the common controls, runs GOrdavik_Dlg modally and returns FALSE
  // whatever the dialog's result, so that the toolkit enters no message loop
  // of its own and the process ends.
  BOOL InitInstance() override;

  // ID_HELP (F1 in the dialog) goes to the toolkit's CWinApp::OnHelp.
  DECLARE_MESSAGE_MAP()
};

// The one application object, constructed during static initialisation.
extern GOrdavik_App theApp;
