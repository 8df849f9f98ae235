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
  QString title, prompt, countLow, finalTry, ok, cancel;
};

PinTexts TextsForUser() {
  if (GetUserDefaultUILanguage() == LANG_ID_RUSSIAN) {
    return {QString::fromUtf8("PIN-код"),
            QString::fromUtf8("Введите PIN-код пользователя токена «%1»:"),
            QString::fromUtf8("Ранее уже был введён неверный PIN-код."),
            QString::fromUtf8("Внимание: следующий неверный PIN-код заблокирует токен."),
            QString::fromUtf8("OK"),
            QString::fromUtf8("Отмена")};
  }
  return {QStringLiteral("PIN"),
          QStringLiteral("Enter the user PIN of token \"%1\":"),
          QStringLiteral("A wrong PIN was entered before."),
          QStringLiteral("Warning: the next wrong PIN locks the token."),
          QStringLiteral("OK"),
          QStringLiteral("Cancel")};
}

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

std::optional<std::string> AskPin(const ordavik::crypt::PinRequest& request) {
  const PinTexts texts = TextsForUser();

  QWidget* owner = detail::DefaultModalOwner();
  QDialog dialog(owner);
  dialog.setObjectName(kPinDialogName);
  dialog.setWindowTitle(texts.title);
  dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  dialog.setModal(true);

  auto* layout = new QVBoxLayout(&dialog);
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

  auto* buttons = new QDialogButtonBox(&dialog);
  buttons->addButton(texts.ok, QDialogButtonBox::AcceptRole)->setDefault(true);
  buttons->addButton(texts.cancel, QDialogButtonBox::RejectRole);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);

  field->setFocus();
  bool accepted = false;
  {
    detail::ModalOwnerGuard disabled(owner, &dialog);
    accepted = dialog.exec() == QDialog::Accepted;
  }

  QString typed = field->text();
  field->clear();
  if (!accepted) {
    Wipe(typed);
    return std::nullopt;
  }
  QByteArray utf8 = typed.toUtf8();
  Wipe(typed);
  std::string pin(utf8.constData(), static_cast<std::size_t>(utf8.size()));
  Wipe(utf8);
  return pin;
}

}  // namespace ordavik::ui
