// SPDX-License-Identifier: Apache-2.0
// The edit control's accessible interface: Qt's own for a line edit changes
// the text whatever the control's state, so the control has one of its own
// that reads as Qt's does and writes only while the control is enabled.
#include "platform/ui/edit_control.h"

#include <QAccessible>
#include <QAccessibleEditableTextInterface>
#include <QAccessibleTextInterface>
#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>

namespace ordavik::ui::detail {
namespace {

class EditAccessible : public QAccessibleWidget,
                       public QAccessibleTextInterface,
                       public QAccessibleEditableTextInterface {
 public:
  explicit EditAccessible(QLineEdit* edit) : QAccessibleWidget(edit, QAccessible::EditableText) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    if (type == QAccessible::EditableTextInterface) {
      return static_cast<QAccessibleEditableTextInterface*>(this);
    }
    return QAccessibleWidget::interface_cast(type);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.editable = !Edit()->isReadOnly();
    s.readOnly = Edit()->isReadOnly();
    s.selectableText = true;
    s.passwordEdit = Edit()->echoMode() != QLineEdit::Normal;
    return s;
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return Shown();
    return QAccessibleWidget::text(t);
  }

  void setText(QAccessible::Text t, const QString& text) override {
    if (t != QAccessible::Value) {
      QAccessibleWidget::setText(t, text);
      return;
    }
    if (Writable()) Edit()->setText(text);
  }

  // ---- reading: as the control shows its text
  void selection(int index, int* start, int* end) const override {
    *start = *end = 0;
    if (index != 0 || !Edit()->hasSelectedText()) return;
    *start = Edit()->selectionStart();
    *end = *start + static_cast<int>(Edit()->selectedText().size());
  }
  int selectionCount() const override { return Edit()->hasSelectedText() ? 1 : 0; }
  int cursorPosition() const override { return Edit()->cursorPosition(); }
  QString text(int start, int end) const override {
    const QString shown = Shown();
    start = std::clamp(start, 0, static_cast<int>(shown.size()));
    end = std::clamp(end, start, static_cast<int>(shown.size()));
    return shown.mid(start, end - start);
  }
  int characterCount() const override { return static_cast<int>(Edit()->text().size()); }
  int offsetAtPoint(const QPoint& point) const override {
    const QPoint local = Edit()->mapFromGlobal(point);
    return Edit()->rect().contains(local) ? Edit()->cursorPositionAt(local) : -1;
  }
  QRect characterRect(int offset) const override {
    const QString shown = Shown();
    if (offset < 0 || offset >= shown.size()) return {};
    // Where the cursor would stand before and after the character, in the
    // control's text area; the text may be scrolled, which Qt does not say.
    QStyleOptionFrame option;
    option.initFrom(Edit());
    const QRect area =
        Edit()->style()->subElementRect(QStyle::SE_LineEditContents, &option, Edit());
    const QFontMetrics fm(Edit()->font());
    const int left = fm.horizontalAdvance(shown.left(offset));
    const int width = fm.horizontalAdvance(shown.at(offset));
    const QRect r(area.left() + left, area.top(), width, area.height());
    return QRect(Edit()->mapToGlobal(r.topLeft()), r.size());
  }
  QString attributes(int offset, int* start, int* end) const override {
    *start = *end = offset;
    return {};
  }
  // Moving the cursor or the selection is not input; it stays possible.
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int index) override {
    if (index == 0) Edit()->deselect();
  }
  void setSelection(int index, int start, int end) override {
    if (index != 0) return;
    Edit()->setSelection(start, end - start);
  }
  void setCursorPosition(int position) override { Edit()->setCursorPosition(position); }
  void scrollToSubstring(int, int end) override { Edit()->setCursorPosition(end); }

  // ---- writing: only while the control takes input
  void deleteText(int start, int end) override { ReplaceText(start, end, QString()); }
  void insertText(int offset, const QString& text) override { ReplaceText(offset, offset, text); }
  void replaceText(int start, int end, const QString& text) override {
    ReplaceText(start, end, text);
  }

 private:
  QLineEdit* Edit() const { return static_cast<QLineEdit*>(widget()); }

  // A disabled control (a dialog under a modal window disables all of its
  // own) and a read-only one take no text.
  bool Writable() const { return Edit()->isEnabled() && !Edit()->isReadOnly(); }

  // The text as the control shows it: masked where it masks it.
  QString Shown() const {
    return Edit()->echoMode() == QLineEdit::Normal ? Edit()->text() : Edit()->displayText();
  }

  void ReplaceText(int start, int end, const QString& text) {
    if (!Writable()) return;
    QString now = Edit()->text();
    start = std::clamp(start, 0, static_cast<int>(now.size()));
    end = std::clamp(end, start, static_cast<int>(now.size()));
    now.replace(start, end - start, text);
    Edit()->setText(now);
    Edit()->setCursorPosition(start + static_cast<int>(text.size()));
  }
};

// Asked before Qt's own factory (a factory installed later is asked first),
// for every class name of the object's, most derived first.
QAccessibleInterface* EditAccessibleFactory(const QString&, QObject* object) {
  auto* edit = dynamic_cast<EditControl*>(object);
  return edit != nullptr ? new EditAccessible(edit) : nullptr;
}

}  // namespace

EditControl::EditControl(const QString& text, QWidget* parent) : QLineEdit(text, parent) {
  // Installed with the first control, once the application exists, so that
  // it comes after Qt's own and is asked first.
  static const bool installed = [] {
    QAccessible::installFactory(&EditAccessibleFactory);
    return true;
  }();
  (void)installed;
}

}  // namespace ordavik::ui::detail
