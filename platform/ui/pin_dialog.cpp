// SPDX-License-Identifier: Apache-2.0
#include "platform/ui/pin_dialog.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "platform/ui/internal.h"
#include "platform/win32/win32.h"

namespace ordavik::ui {
namespace {

struct PinTexts {
  QString title, prompt, countLow, finalTry;
};

PinTexts TextsForUser() {
  using detail::Say;
  using detail::UiText;
  return {Say(UiText::PinTitle), Say(UiText::PinPrompt), Say(UiText::PinCountLow),
          Say(UiText::PinFinalTry)};
}

// Accepts only while its OK button is enabled, so that no way of accepting
// (Enter, the default button, an accessibility action, accept() itself) gets
// past the empty-PIN rule. The window manager's close (Alt+F4) rejects, as
// Esc does: QDialog's own handling, kept.
class PinDialog : public QDialog {
 public:
  using QDialog::QDialog;
  void SetOkButton(QPushButton* ok) { m_ok = ok; }
  void accept() override {
    if (m_ok != nullptr && m_ok->isEnabled()) QDialog::accept();
  }

 private:
  QPushButton* m_ok = nullptr;
};

QLabel* WarningLine(const QString& text, const char* name, QWidget* dialog) {
  auto* label = new QLabel(text, dialog);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// QString keeps its characters in one shared buffer; overwriting it in place
// (after detaching, so no other copy is left behind) removes the PIN from
// memory instead of merely dropping a reference to it.
void Wipe(QString& text) {
  if (text.isEmpty()) return;
  QChar* data = text.data();
  std::fill(data, data + text.size(), QChar(u'\0'));
  text.clear();
}

void Wipe(QByteArray& bytes) {
  if (bytes.isEmpty()) return;
  std::fill(bytes.data(), bytes.data() + bytes.size(), '\0');
  bytes.clear();
}

}  // namespace

bool AskPin(const ordavik::crypt::PinRequest& request, ordavik::crypt::PinBuffer& pin) {
  const PinTexts texts = TextsForUser();

  QWidget* owner = detail::DefaultModalOwner();
  PinDialog dialog(owner);
  dialog.setObjectName(kPinDialogName);
  dialog.setWindowTitle(texts.title);
  dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  detail::DrawOwnTitleWhereQtDecorates(&dialog);
  dialog.setModal(true);

  auto* layout = new QVBoxLayout(&dialog);
  // Fixed at what its lines need, as the dialog and the boxes are.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  if (request.countLow) layout->addWidget(WarningLine(texts.countLow, kPinCountLowName, &dialog));
  if (request.finalTry) layout->addWidget(WarningLine(texts.finalTry, kPinFinalTryName, &dialog));
  layout->addWidget(
      new QLabel(texts.prompt.arg(QString::fromStdString(request.tokenLabel)), &dialog));

  auto* field = new QLineEdit(&dialog);
  field->setObjectName(kPinFieldName);
  field->setEchoMode(QLineEdit::Password);
  // Input methods and the clipboard must not see or keep the PIN.
  field->setAttribute(Qt::WA_InputMethodEnabled, false);
  field->setContextMenuPolicy(Qt::NoContextMenu);
  layout->addWidget(field);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  // Qt's standard buttons, placed and given their roles as the style wants,
  // named as the message boxes name theirs, so that the dialog reads in one
  // language.
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  ok->setText(detail::ButtonText(IDOK));
  buttons->button(QDialogButtonBox::Cancel)->setText(detail::ButtonText(IDCANCEL));
  ok->setDefault(true);
  dialog.SetOkButton(ok);
  // An empty PIN reaches the token only when the token takes one: any other
  // token would count it as a wrong PIN, perhaps the last one before it
  // locks.
  const bool emptyAllowed = request.minPinLength == 0;
  const auto updateOk = [ok, field, emptyAllowed] {
    ok->setEnabled(emptyAllowed || !field->text().isEmpty());
  };
  QObject::connect(field, &QLineEdit::textChanged, ok, updateOk);
  updateOk();
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);

  field->setFocus();
  bool accepted = false;
  {
    detail::ModalOwnerGuard disabled(owner, &dialog);
    accepted = dialog.exec() == QDialog::Accepted;
  }

  // The field's text is shared with `typed` until the field lets go of it,
  // so the wipe below reaches the field's own copy. setText, unlike clear,
  // also drops the field's undo history, which holds every typed character.
  QString typed = field->text();
  field->setText(QString());
  if (!accepted) {
    Wipe(typed);
    return false;
  }
  QByteArray utf8 = typed.toUtf8();
  Wipe(typed);
  const bool fits = pin.Assign(utf8.constData(), static_cast<std::size_t>(utf8.size()));
  Wipe(utf8);
  return fits;
}

}  // namespace ordavik::ui
