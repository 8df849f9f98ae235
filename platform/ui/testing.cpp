// SPDX-License-Identifier: Apache-2.0
// Test helpers: answering boxes and choosers from inside their modal loops,
// running a dialog modally with a script, painting into an image, and the
// start-up settings a test sets itself. Built into ordavik_ui_testing, which
// only tests and benchmarks link, never into the program.
#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "platform/ui/internal.h"
#include "platform/ui/testing.h"

namespace ordavik::ui::testing {
QWidget* ControlWidget(const CWnd& dialog, int id) {
  CWnd* c = dialog.GetDlgItem(id);
  return c ? c->GetSafeQWidget() : nullptr;
}

namespace {
constexpr int kPollMs = 5;

// The flag a box's icon stands for. Written out here rather than read from
// the table the boxes are made with, so that a wrong entry there shows in the
// tests instead of being read back through itself.
int IconFlag(QMessageBox::Icon icon) {
  switch (icon) {
    case QMessageBox::Critical:
      return MB_ICONHAND;
    case QMessageBox::Question:
      return MB_ICONQUESTION;
    case QMessageBox::Warning:
      return MB_ICONEXCLAMATION;
    case QMessageBox::Information:
      return MB_ICONASTERISK;
    default:
      return 0;
  }
}
}  // namespace

struct BoxAnswerer::Impl {
  int answer;
  int left;
  std::vector<BoxSeen> seen;
  BoxSeen none;
  QTimer timer;
};

BoxAnswerer::BoxAnswerer(int answer, int times) : m_impl(std::make_unique<Impl>()) {
  m_impl->answer = answer;
  m_impl->left = times;
  Impl* impl = m_impl.get();
  QObject::connect(&impl->timer, &QTimer::timeout, [impl] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->property(detail::kLayerBoxProperty).toBool() || !box->isVisible()) return;
    BoxSeen s;
    s.appeared = true;
    s.caption = box->windowTitle();
    s.text = box->text();
    QList<QAbstractButton*> buttons = box->buttons();
    std::sort(buttons.begin(), buttons.end(), [](QAbstractButton* a, QAbstractButton* b) {
      return a->property(detail::kOrderProperty).toInt() <
             b->property(detail::kOrderProperty).toInt();
    });
    QAbstractButton* press = nullptr;
    for (QAbstractButton* b : buttons) {
      s.buttons << b->text();
      if (b->property(detail::kAnswerProperty).toInt() == impl->answer) press = b;
    }
    if (box->defaultButton()) s.defaultButton = box->defaultButton()->text();
    s.icon = IconFlag(box->icon());
    impl->seen.push_back(s);
    if (--impl->left <= 0) impl->timer.stop();
    // Without the wanted button the first one closes the box, so that the
    // test goes on and fails on what it saw instead of hanging.
    if (!press && !buttons.isEmpty()) press = buttons.first();
    if (press) press->click();
  });
  impl->timer.start(kPollMs);
}

BoxAnswerer::~BoxAnswerer() = default;

const BoxSeen& BoxAnswerer::Seen() const {
  return m_impl->seen.empty() ? m_impl->none : m_impl->seen.front();
}

const std::vector<BoxSeen>& BoxAnswerer::All() const { return m_impl->seen; }

struct ChooserAnswerer::Impl {
  QString path;
  bool cancel;
  ChooserSeen seen;
  QTimer timer;
};

ChooserAnswerer::ChooserAnswerer(QString path, bool cancel) : m_impl(std::make_unique<Impl>()) {
  m_impl->path = std::move(path);
  m_impl->cancel = cancel;
  Impl* impl = m_impl.get();
  QObject::connect(&impl->timer, &QTimer::timeout, [impl] {
    auto* fd = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!fd || !fd->isVisible()) return;
    auto* edit = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    // A user types once the chooser has come up with the focus in its name
    // field. Before that, the focus may still arrive there at any moment, and
    // a chooser whose name field has the focus ignores selectFile's name.
    if (QApplication::activeWindow() != fd) {
      fd->activateWindow();
      return;
    }
    if (edit && !edit->hasFocus()) {
      edit->setFocus(Qt::OtherFocusReason);
      return;
    }
    impl->timer.stop();
    ChooserSeen& s = impl->seen;
    s.appeared = true;
    s.nameFilters = fd->nameFilters();
    if (auto* types = fd->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))) {
      for (int i = 0; i < types->count(); ++i) s.filterShown << types->itemText(i);
    }
    s.defaultSuffix = fd->defaultSuffix();
    s.acceptOpen = fd->acceptMode() == QFileDialog::AcceptOpen;
    if (edit) s.initialName = edit->text();
    for (auto* label : fd->findChildren<QLabel*>())
      if (label->isVisible()) s.labels << label->text();
    for (auto* button : fd->findChildren<QPushButton*>())
      if (button->isVisible()) s.buttons << button->text();
    s.picture = fd->grab().toImage();
    if (impl->cancel) {
      fd->reject();
      return;
    }
    // selectFile opens the path's folder and clears the file list's
    // selection (a starting file that exists is selected there, and would
    // otherwise win over the typed name); the name is then typed into the
    // field, relative to that folder as the user sees it.
    fd->selectFile(impl->path);
    const QFileInfo typed(impl->path);
    if (edit && !impl->path.isEmpty())
      edit->setText(typed.isAbsolute() && typed.absolutePath() == fd->directory().absolutePath()
                        ? typed.fileName()
                        : impl->path);
    // accept() is protected; the dialog's own Open button runs it.
    QMetaObject::invokeMethod(fd, "accept", Qt::DirectConnection);
    if (fd->isVisible()) fd->reject();
  });
  impl->timer.start(kPollMs);
}

ChooserAnswerer::~ChooserAnswerer() = default;

const ChooserSeen& ChooserAnswerer::Seen() const { return m_impl->seen; }

INT_PTR RunModal(CDialog& dialog, const std::function<void()>& whileOpen) {
  QTimer timer;
  bool ran = false;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    QWidget* w = dialog.GetSafeQWidget();
    if (!w || !w->isVisible() || QApplication::activeModalWidget() != w) return;
    // Keys go where the user's would: wait until the window has the focus.
    if (QApplication::activeWindow() != w) {
      w->activateWindow();
      return;
    }
    timer.stop();
    ran = true;
    whileOpen();
    if (dialog.GetSafeQWidget() && dialog.GetSafeQWidget()->isVisible()) dialog.EndDialog(IDCANCEL);
  });
  timer.start(kPollMs);
  INT_PTR result = dialog.DoModal();
  timer.stop();
  (void)ran;
  return result;
}

void SetProgramName(const QString& argv0) { detail::ProgramNameOverride() = argv0; }

bool InstallToolkitTranslations() { return detail::InstallToolkitTranslations(); }

std::size_t MissingLayerTexts(LANGID language) { return detail::MissingUiTexts(language).size(); }

QImage RenderWindow(const CWnd& window) {
  QWidget* w = window.GetSafeQWidget();
  if (!w) return QImage();
  QImage image(w->size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  w->render(&image);
  return image;
}

}  // namespace ordavik::ui::testing
