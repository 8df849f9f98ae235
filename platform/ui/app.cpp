// SPDX-License-Identifier: Apache-2.0
// The application object, the program's entry, the wait cursor, help, and
// the layer's own texts and title.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include "platform/crypt/pin_prompt.h"
#include "platform/crypt/shutdown.h"
#include "platform/ui/diagnostics.h"
#include "platform/ui/internal.h"
#include "platform/ui/pin_dialog.h"
#include "platform/ui/platform_start.h"
#include "platform/win32/process.h"

namespace detail = ordavik::ui::detail;
using detail::FromQString;
using detail::ToQString;

namespace {

CWinApp* g_app = nullptr;

// The name the program was started under: argv[0] as the process got it.
QString StartedAs() {
  if (!detail::ProgramNameOverride().isEmpty()) return detail::ProgramNameOverride();
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string first = all.substr(0, all.find('\0'));
  if (!first.empty()) return QString::fromLocal8Bit(first.c_str());
  return QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
}

}  // namespace

// ---- layer texts and helpers --------------------------------------------------------------

namespace ordavik::ui::detail {

QString& ProgramNameOverride() {
  static QString name;
  return name;
}

QString HelpFailedText() { return Say(UiText::HelpFailed); }

QString UnexpectedErrorText(const QString& what) {
  const QString head = Say(UiText::UnexpectedError);
  return what.isEmpty() ? head : head + QStringLiteral("\n\n") + what;
}

QString ApplicationTitle() {
  if (CWinApp* app = AfxGetApp()) return ToQString(app->GetAppTitle());
  return QFileInfo(StartedAs()).completeBaseName();
}

WaitCursorPause::WaitCursorPause() {
  CWinApp* app = AfxGetApp();
  if (qApp && app && app->WaitCursorDepth() > 0 && QApplication::overrideCursor()) {
    QApplication::restoreOverrideCursor();
    m_paused = true;
  }
}

WaitCursorPause::~WaitCursorPause() {
  CWinApp* app = AfxGetApp();
  if (m_paused && app && app->WaitCursorDepth() > 0)
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

}  // namespace ordavik::ui::detail

// ---- CWinApp ----------------------------------------------------------------------------------

CWinApp::CWinApp(const WCHAR* appName) : m_appName(appName) { g_app = this; }

CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

const AFX_MSGMAP* CWinApp::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, entries};
  return &map;
}

const AFX_MSGMAP* CWinApp::GetMessageMap() const { return GetThisMessageMap(); }

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

void CWinApp::SetRegistryKey(const WCHAR*) {}

CString CWinApp::GetAppTitle() const {
  if (!m_appName.IsEmpty()) return m_appName;
  return FromQString(QFileInfo(StartedAs()).completeBaseName());
}

void CWinApp::BeginWaitCursor() {
  if (m_waitCount++ == 0 && qApp) QApplication::setOverrideCursor(Qt::WaitCursor);
}

void CWinApp::EndWaitCursor() {
  if (m_waitCount == 0) return;
  if (--m_waitCount == 0 && qApp && QApplication::overrideCursor())
    QApplication::restoreOverrideCursor();
}

void CWinApp::OnHelp() {
  QString title = ToQString(GetAppTitle());
  QString dir = qApp ? QCoreApplication::applicationDirPath()
                     : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
  if (!qApp) dir = QFileInfo(dir).absolutePath();
  QString file = QDir(dir).filePath(title + QStringLiteral(".HLP"));
  if (QFileInfo(file).isFile() && QDesktopServices::openUrl(QUrl::fromLocalFile(file))) return;
  AfxMessageBox(FromQString(detail::HelpFailedText()), MB_OK);
}

CWinApp* AfxGetApp() { return g_app; }

CWnd* AfxGetMainWnd() { return g_app ? g_app->m_pMainWnd : nullptr; }

CWaitCursor::CWaitCursor() {
  if (CWinApp* app = AfxGetApp()) app->BeginWaitCursor();
}

CWaitCursor::~CWaitCursor() {
  if (CWinApp* app = AfxGetApp()) app->EndWaitCursor();
}

int AfxWinMain(int argc, char** argv) {
  // Before any thread and any PIN: a write may ask for one.
  ordavik::win32::ProtectProcessMemory();
  // A token forwarded by `p11-kit server` is reached over a socket that p11-kit
  // writes with plain write(): once the other end is gone, the next call would
  // end the process with SIGPIPE. The program writes to no pipe whose loss
  // should end it, so a lost peer is an error its caller reports (EPIPE).
  signal(SIGPIPE, SIG_IGN);
  if (argc > 0 && argv && argv[0]) detail::ProgramNameOverride() = QString::fromLocal8Bit(argv[0]);
  CWinApp* app = AfxGetApp();
  if (!app) return -1;
  // Qt would abort with a multi-line platform-plugin dump; one clear line
  // serves a user who started the program from a text console.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "%s: no display to show the window on (DISPLAY is not set).\n",
                 QFileInfo(detail::ProgramNameOverride()).fileName().toLocal8Bit().constData());
    return 1;
  }
  std::optional<detail::PlatformStart> start;
  start.emplace(QFileInfo(detail::ProgramNameOverride()).fileName(), argc, argv);
  QApplication qapp(argc, argv);
  start.reset();
  // Ties the window to its desktop entry where the window system asks the
  // program (Wayland's app id), as StartupWMClass does on X11.
  QGuiApplication::setDesktopFileName(QStringLiteral("org.ordavik.ordavik"));
  // Before any window: Qt's widgets take their texts when they are built.
  detail::InstallToolkitTranslations();
  ordavik::crypt::SetPinPrompt(ordavik::ui::AskPin);
  ordavik::ui::InstallDiagnosticLog();
  BOOL run = FALSE;
  detail::RunGuarded(nullptr, [&] { run = app->InitInstance(); });
  if (run) QApplication::exec();
  int rc = 0;
  detail::RunGuarded(nullptr, [&] { rc = app->ExitInstance(); });
  // Every PKCS#11 module is finalised and unloaded now, while the process is
  // whole: a module called after its own static objects are torn down (or from
  // the crypt layer's) crashes the exit.
  ordavik::crypt::ShutdownCryptLayer();
  return rc;
}
