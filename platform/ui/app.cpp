// The application object, the program's entry, message boxes, the wait
// cursor, help and the file chooser.
#include <cstdio>
#include <fstream>
#include <iterator>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "platform/crypt/shutdown.h"
#include "platform/crypt/testing.h"
#include "platform/ui/internal.h"
#include "platform/ui/pin_dialog.h"
#include "platform/ui/testing.h"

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

struct ButtonKind {
  int answer;
  QMessageBox::ButtonRole role;
  const char16_t* english;
  const char16_t* russian;
};

constexpr ButtonKind kOk{IDOK, QMessageBox::AcceptRole, u"OK", u"ОК"};
constexpr ButtonKind kCancel{IDCANCEL, QMessageBox::RejectRole, u"Cancel", u"Отмена"};
constexpr ButtonKind kYes{IDYES, QMessageBox::YesRole, u"&Yes", u"&Да"};
constexpr ButtonKind kNo{IDNO, QMessageBox::NoRole, u"&No", u"&Нет"};

std::vector<ButtonKind> ButtonsFor(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
      return {kOk, kCancel};
    case MB_YESNO:
      return {kYes, kNo};
    default:
      return {kOk};
  }
}

}  // namespace

// ---- layer texts and helpers --------------------------------------------------------------

namespace ordavik::ui::detail {

namespace {
// Swallows Esc and close requests of a box that has no button for them.
class EscapeEater : public QObject {
 public:
  bool eventFilter(QObject* target, QEvent* event) override {
    if (event->type() == QEvent::Close) {
      event->ignore();
      return true;
    }
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
      if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) return true;
    }
    return QObject::eventFilter(target, event);
  }
};
}  // namespace

QString& ProgramNameOverride() {
  static QString name;
  return name;
}

QString HelpFailedText() {
  return UserLanguageIsRussian() ? QStringLiteral("Не удалось запустить справку.")
                                 : QStringLiteral("Failed to launch help.");
}

QString UnexpectedErrorText(const QString& what) {
  QString head = UserLanguageIsRussian() ? QStringLiteral("Произошла непредвиденная ошибка.")
                                         : QStringLiteral("An unexpected error occurred.");
  return what.isEmpty() ? head : head + QStringLiteral("\n\n") + what;
}

QString ApplicationTitle() {
  if (CWinApp* app = AfxGetApp()) return ToQString(app->GetAppTitle());
  return QFileInfo(StartedAs()).completeBaseName();
}

QWidget* DefaultModalOwner() {
  if (!qApp) return nullptr;
  // The innermost modal window first, as Windows takes the main window's last
  // active pop-up: a box over an open box is owned by (and disables) that one.
  QWidget* owner = QApplication::activeModalWidget();
  if (owner && !owner->isVisible()) owner = nullptr;
  CWnd* main = AfxGetMainWnd();
  if (!owner && main) owner = main->GetSafeQWidget();
  if (!owner) owner = QApplication::activeWindow();
  return owner;
}

namespace {

// A widget that can take the focus back: alive, still inside `window`,
// enabled and shown.
bool CanTakeFocus(const QWidget* widget, const QWidget* window) {
  return widget && widget->window() == window && widget->isEnabled() && widget->isVisible() &&
         widget->focusPolicy() != Qt::NoFocus;
}

// The first control of `window` in Tab order that takes the focus now.
QWidget* FirstTabStop(QWidget* window) {
  for (QWidget* w = window->nextInFocusChain(); w && w != window; w = w->nextInFocusChain()) {
    if ((w->focusPolicy() & Qt::TabFocus) && CanTakeFocus(w, window)) return w;
  }
  return nullptr;
}

}  // namespace

ModalOwnerGuard::ModalOwnerGuard(QWidget* owner, QWidget* modal) : m_modal(modal) {
  QWidget* window = owner ? owner->window() : nullptr;
  if (window && window != modal && window->isEnabled()) {
    m_window = window;
    m_focus = window->focusWidget();
    // Disabling a widget disables its children, child windows included: the
    // modal window (a child of the owner) is enabled again right after.
    window->setEnabled(false);
  }
  if (modal && !modal->isEnabled()) modal->setEnabled(true);
}

ModalOwnerGuard::~ModalOwnerGuard() {
  QWidget* window = m_window;
  if (!window) return;
  window->setEnabled(true);
  // Disabling took the focus from the control that had it; it returns there,
  // as a Windows dialog gives it back to the control it last had.
  QWidget* focus = m_focus;
  if (!CanTakeFocus(focus, window)) focus = FirstTabStop(window);
  if (focus) focus->setFocus(Qt::OtherFocusReason);
  // A disabled window cannot be activated, so the modal window's close left
  // none active (or the platform has not yet told that the hidden modal window
  // lost the activation); the owner takes over, as on Windows. A window the
  // user went to meanwhile keeps the activation.
  QWidget* active = QApplication::activeWindow();
  if (window->isVisible() && (!active || active == m_modal || !active->isVisible()))
    window->activateWindow();
}

int ShowMessageBox(QWidget* owner, const QString& text, const QString& caption, UINT type) {
  if (!qApp) return 0;
  if (!owner) owner = DefaultModalOwner();
  QMessageBox box(owner);
  box.setProperty(kLayerBoxProperty, true);
  box.setWindowTitle(caption);
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  for (const BoxIcon& icon : kBoxIcons)
    if ((type & MB_ICONMASK) == icon.flag) box.setIcon(icon.icon);
  const bool russian = UserLanguageIsRussian();
  std::vector<QPushButton*> buttons;
  QPushButton* escape = nullptr;
  for (const ButtonKind& kind : ButtonsFor(type)) {
    QPushButton* b = box.addButton(ToQString(russian ? kind.russian : kind.english), kind.role);
    b->setProperty(kAnswerProperty, kind.answer);
    b->setProperty(kOrderProperty, static_cast<int>(buttons.size()));
    buttons.push_back(b);
    if (kind.answer == IDCANCEL) escape = b;
  }
  if (!escape && buttons.size() == 1) escape = buttons.front();
  // A box without a Cancel button (Yes/No, Abort/Retry/Ignore) must be
  // answered with one of its buttons: Qt would otherwise take No for Esc and
  // the title bar's close, turning "get me out of here" into an answer.
  EscapeEater eater;
  if (escape) {
    box.setEscapeButton(escape);
  } else {
    box.setWindowFlags((box.windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint) &
                       ~Qt::WindowCloseButtonHint);
    box.installEventFilter(&eater);
  }
  std::size_t def = (type & MB_DEFMASK) >> 8;
  box.setDefaultButton(buttons[def < buttons.size() ? def : 0]);
  WaitCursorPause pause;
  ModalOwnerGuard disabled(owner, &box);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  return clicked ? clicked->property(kAnswerProperty).toInt()
                 : (escape ? escape->property(kAnswerProperty).toInt() : 0);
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

int AfxMessageBox(const WCHAR* text, UINT type, UINT) {
  if ((type & MB_ICONMASK) == 0) {
    switch (type & MB_TYPEMASK) {
      case MB_OK:
      case MB_OKCANCEL:
        type |= MB_ICONEXCLAMATION;
        break;
      case MB_YESNO:
        type |= MB_ICONQUESTION;
        break;
      default:
        break;
    }
  }
  return detail::ShowMessageBox(nullptr, ToQString(text), detail::ApplicationTitle(), type);
}

int AfxMessageBox(UINT textId, UINT type, UINT helpId) {
  CString text;
  text.LoadString(textId);
  return AfxMessageBox(text.GetString(), type, helpId);
}

CWaitCursor::CWaitCursor() {
  if (CWinApp* app = AfxGetApp()) app->BeginWaitCursor();
}

CWaitCursor::~CWaitCursor() {
  if (CWinApp* app = AfxGetApp()) app->EndWaitCursor();
}

int AfxWinMain(int argc, char** argv) {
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
  QApplication qapp(argc, argv);
  // Before any window: Qt's widgets take their texts when they are built.
  detail::InstallToolkitTranslations();
  ordavik::crypt::SetPinPrompt(ordavik::ui::AskPin);
  BOOL run = FALSE;
  detail::RunGuarded(nullptr, [&] { run = app->InitInstance(); });
  if (run) QApplication::exec();
  int rc = 0;
  detail::RunGuarded(nullptr, [&] { rc = app->ExitInstance(); });
  // Every PKCS#11 module is finalised and unloaded now, while the process is
  // whole: a module called after its own static objects are torn down (or from
  // the key store's) crashes the exit.
  ordavik::crypt::ShutdownKeyStore();
  return rc;
}

// ---- CFileDialog -----------------------------------------------------------------------------

CFileDialog::CFileDialog(BOOL openFileDialog, const WCHAR* defaultExt, const WCHAR* fileName,
                         DWORD flags, const WCHAR* filter, CWnd* parent)
    : m_ofn{}, m_open(openFileDialog), m_parent(parent), m_fileBuffer{} {
  m_ofn.hwndOwner = parent;
  m_ofn.Flags = flags;
  m_ofn.lpstrFile = m_fileBuffer;
  m_ofn.nMaxFile = 260;
  m_ofn.lpstrDefExt = defaultExt;
  if (fileName) {
    std::u16string name(fileName);
    std::size_t n = std::min<std::size_t>(name.size(), 259);
    std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n), m_fileBuffer);
  }
  if (filter) {
    m_filterStore = filter;
    for (auto& c : m_filterStore)
      if (c == u'|') c = 0;
    m_filterStore.push_back(0);
    m_ofn.lpstrFilter = m_filterStore.c_str();
  }
}

CFileDialog::~CFileDialog() = default;

INT_PTR CFileDialog::DoModal() {
  if (!qApp) return IDCANCEL;
  QWidget* owner = m_ofn.hwndOwner ? m_ofn.hwndOwner->GetSafeQWidget() : nullptr;
  if (!owner) owner = detail::DefaultModalOwner();
  QFileDialog fd(owner);
  fd.setOption(QFileDialog::DontUseNativeDialog, true);
  fd.setAcceptMode(m_open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  fd.setFileMode(QFileDialog::AnyFile);
  if (!m_open && !(m_ofn.Flags & OFN_OVERWRITEPROMPT))
    fd.setOption(QFileDialog::DontConfirmOverwrite, true);
  QStringList filters;
  for (const WCHAR* p = m_ofn.lpstrFilter; p && *p;) {
    QString display = ToQString(p);
    p += std::char_traits<char16_t>::length(p) + 1;
    QString pattern = ToQString(p);
    p += std::char_traits<char16_t>::length(p) + 1;
    pattern.replace(u';', u' ');
    filters << display + QStringLiteral(" (") + pattern + QStringLiteral(")");
  }
  if (!filters.isEmpty()) fd.setNameFilters(filters);
  if (m_ofn.lpstrDefExt && *m_ofn.lpstrDefExt) fd.setDefaultSuffix(ToQString(m_ofn.lpstrDefExt));
  if (m_ofn.lpstrFile && *m_ofn.lpstrFile) {
    QFileInfo start(ToQString(m_ofn.lpstrFile));
    if (ToQString(m_ofn.lpstrFile).contains(u'/')) fd.setDirectory(start.absolutePath());
    fd.selectFile(start.fileName());
  }
  detail::WaitCursorPause pause;
  int accepted = QDialog::Rejected;
  {
    detail::ModalOwnerGuard disabled(owner, &fd);
    accepted = fd.exec();
  }
  if (accepted != QDialog::Accepted) return IDCANCEL;
  const QStringList chosen = fd.selectedFiles();
  if (chosen.isEmpty()) return IDCANCEL;
  std::u16string path = chosen.first().toStdU16String();
  if (!m_ofn.lpstrFile || path.size() + 1 > m_ofn.nMaxFile) return IDCANCEL;
  std::copy(path.begin(), path.end(), m_ofn.lpstrFile);
  m_ofn.lpstrFile[path.size()] = 0;
  return IDOK;
}

CString CFileDialog::GetPathName() const { return CString(m_ofn.lpstrFile); }

namespace ordavik::ui::testing {
void SetProgramName(const QString& argv0) { detail::ProgramNameOverride() = argv0; }
}  // namespace ordavik::ui::testing
