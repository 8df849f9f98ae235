// SPDX-License-Identifier: Apache-2.0
// Message boxes: their buttons and answers, Esc and close for boxes without
// a Cancel button, and AfxMessageBox's default icons.
#include <vector>

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

#include "platform/ui/internal.h"

namespace detail = ordavik::ui::detail;
using detail::Say;
using detail::ToQString;
using detail::UiText;

namespace {

struct ButtonKind {
  int answer;
  QMessageBox::ButtonRole role;
  UiText name;
};

constexpr ButtonKind kOk{IDOK, QMessageBox::AcceptRole, UiText::ButtonOk};
constexpr ButtonKind kCancel{IDCANCEL, QMessageBox::RejectRole, UiText::ButtonCancel};
constexpr ButtonKind kYes{IDYES, QMessageBox::YesRole, UiText::ButtonYes};
constexpr ButtonKind kNo{IDNO, QMessageBox::NoRole, UiText::ButtonNo};

// The icon a box shows for each MB_ICON* flag (any other value: none).
struct BoxIcon {
  UINT flag;
  QMessageBox::Icon icon;
};
constexpr BoxIcon kBoxIcons[] = {{MB_ICONHAND, QMessageBox::Critical},
                                 {MB_ICONQUESTION, QMessageBox::Question},
                                 {MB_ICONEXCLAMATION, QMessageBox::Warning},
                                 {MB_ICONASTERISK, QMessageBox::Information}};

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

QString ButtonText(int answer) {
  for (const ButtonKind& kind : {kOk, kCancel, kYes, kNo}) {
    if (kind.answer == answer) return Say(kind.name);
  }
  return {};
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
  std::vector<QPushButton*> buttons;
  QPushButton* escape = nullptr;
  for (const ButtonKind& kind : ButtonsFor(type)) {
    QPushButton* b = box.addButton(Say(kind.name), kind.role);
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
  DrawOwnTitleWhereQtDecorates(&box);
  std::size_t def = (type & MB_DEFMASK) >> 8;
  box.setDefaultButton(buttons[def < buttons.size() ? def : 0]);
  WaitCursorPause pause;
  ModalOwnerGuard disabled(owner, &box);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  return clicked ? clicked->property(kAnswerProperty).toInt()
                 : (escape ? escape->property(kAnswerProperty).toInt() : 0);
}

}  // namespace ordavik::ui::detail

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
