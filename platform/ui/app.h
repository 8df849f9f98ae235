// SPDX-License-Identifier: Apache-2.0
// The application object, the wait cursor and the program's entry.
#pragma once

#include "platform/ui/cstring.h"
#include "platform/ui/message_map.h"
#include "platform/ui/ui_types.h"

class CWnd;

// The application object. Its constructor makes it the one application
// (AfxGetApp); a second one replaces the first. `appName` null: the title is
// the program file's name without its extension, as the program was started
// (argv[0]; /proc/self/cmdline when AfxWinMain was not used), read when first
// needed.
class CWinApp : public CCmdTarget {
 public:
  explicit CWinApp(const WCHAR* appName = nullptr);
  ~CWinApp() override;

  // Base initialisation: TRUE (no language resource library is looked for:
  // the program's resources are registered with AfxRegisterResources).
  virtual BOOL InitInstance();
  // Called after InitInstance (and after the event loop when one ran).
  // Returns the process exit code: 0.
  virtual int ExitInstance();

  // Accepted for the program's start-up code and ignored: the layer keeps no
  // settings, so nothing is ever read or written under a registry key.
  void SetRegistryKey(const WCHAR* key);

  // The icon with that number, from the registered resources, or null (a
  // missing icon). The handle stays valid until the process ends.
  HICON LoadIcon(UINT id) const;

  // Wait cursor: nests; the first Begin shows it, the matching last End takes
  // it away. End without Begin does nothing. Message boxes and the file
  // chooser show the normal cursor while they are open.
  void BeginWaitCursor();
  void EndWaitCursor();
  int WaitCursorDepth() const { return m_waitCount; }

  // Help command: opens "<title>.HLP" beside the program file when it exists;
  // otherwise (or when it cannot be opened) shows the toolkit's message box
  // "Failed to launch help." (Russian when the user's language is Russian).
  void OnHelp();

  // The application's title (the message boxes' caption).
  CString GetAppTitle() const;

  CWnd* m_pMainWnd = nullptr;

 protected:
  const AFX_MSGMAP* GetMessageMap() const override;
  static const AFX_MSGMAP* GetThisMessageMap();

 private:
  CString m_appName;
  int m_waitCount = 0;
};

CWinApp* AfxGetApp();
// The application's main window (m_pMainWnd), or null.
CWnd* AfxGetMainWnd();

// Shows the wait cursor for the object's lifetime (CWinApp::BeginWaitCursor /
// EndWaitCursor).
class CWaitCursor {
 public:
  CWaitCursor();
  ~CWaitCursor();
  CWaitCursor(const CWaitCursor&) = delete;
  CWaitCursor& operator=(const CWaitCursor&) = delete;
};

// The program's entry, called from main(): ignores SIGPIPE for the process (a
// lost socket peer, such as a forwarded token's server, fails the call that
// wrote to it with EPIPE instead of ending the program), remembers argv[0] for
// the title, creates the QApplication, installs the crypt layer's PIN prompt
// and diagnostic log (platform/ui/diagnostics.h), calls the application's InitInstance and, only
// when it returns TRUE, runs the event loop; then ExitInstance, then ends the
// crypt layer (ordavik::crypt::ShutdownCryptLayer: every PKCS#11 module finalised
// and unloaded before static destruction), and returns ExitInstance's result.
// Returns -1 when no CWinApp exists.
int AfxWinMain(int argc, char** argv);
