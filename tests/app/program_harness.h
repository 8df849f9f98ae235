// SPDX-License-Identifier: Apache-2.0
// What the dialog and write tests share: the dialog opened modelessly over real
// SoftHSM2 tokens, its controls reached through their widgets, and the checks
// every command ends with (no crypt-layer handle and no local block left).
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleEditableTextInterface>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/ordavik_app.h"
#include "app/ordavik_dlg.h"
#include "platform/crypt/testing.h"
#include "platform/crypt/wincrypt.h"
#include "platform/ui/testing.h"
#include "platform/win32/testing.h"
#include "platform/win32/win32.h"
#include "testkit/qt_print.h"
#include "testkit/scoped_env.h"
#include "testkit/token.h"

namespace ordavik::program_test {

namespace ui = ordavik::ui::testing;

using ordavik::testkit::BuiltToken;
using ordavik::testkit::Bytes;
using ordavik::testkit::FaultControl;
using ordavik::testkit::KeyClass;
using ordavik::testkit::PairLayout;
using ordavik::testkit::ScopedEnv;
using ordavik::testkit::TokenDir;
using ordavik::testkit::TokenLayout;

// The few PKCS#11 values the program's tests hand the fault module or compare
// object classes with; these tests see the token only through the test kit,
// not through pkcs11.h.
inline constexpr unsigned long kCkoCertificate = 1;
inline constexpr unsigned long kCkrGeneralError = 0x5;
inline constexpr unsigned long kCkrDeviceError = 0x30;
inline constexpr unsigned long kCkrDeviceRemoved = 0x32;
inline constexpr unsigned long kCkfWriteProtected = 0x2;
inline constexpr unsigned long kCkfUserPinFinalTry = 0x00020000;
inline constexpr unsigned long kCkfUserPinLocked = 0x00040000;

inline QString Q(const CString& text) { return QString::fromStdU16String(text.str()); }
inline std::u16string U(const std::string& utf8) {
  return QString::fromStdString(utf8).toStdU16String();
}

// The message table's text for `code` in the user's language, as the status
// area shows it.
inline QString SystemText(DWORD code) {
  LPWSTR text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
                 LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  QString result = text != nullptr ? QString::fromUtf16(text) : QString();
  LocalFree(text);
  return result;
}

// The English two-line description of a failure report, with `description`
// in its second line.
inline QString EnglishReport(const QString& operation, DWORD code, const QString& description) {
  return QStringLiteral("ERROR - %1; Error code: 0x%2\n")
             .arg(operation)
             .arg(QString::number(code, 16).toUpper()) +
         QStringLiteral("ERROR Description: ") + description;
}

// The same with the message table's text for `code`.
inline QString EnglishReport(const QString& operation, DWORD code) {
  return EnglishReport(operation, code, SystemText(code));
}

// Container name as the crypt layer forms it for a token and a pair label.
inline QString ContainerName(const std::string& token, const std::string& label) {
  return QString::fromStdString(ordavik::testkit::ContainerName(token, label));
}

using ordavik::testkit::Pair;

// Presses a push button the way a screen reader or voice control does: the
// press action of its accessible interface (no mouse, no keyboard, no modal
// check on the way), asked for whether or not the button offers it just now.
// The press itself lands about 100 ms later. Returns whether the button
// offered the action (a disabled one does not).
inline bool AccessiblePress(QWidget* button) {
  EXPECT_NE(button, nullptr);
  QAccessibleInterface* accessible =
      button != nullptr ? QAccessible::queryAccessibleInterface(button) : nullptr;
  EXPECT_NE(accessible, nullptr);
  if (accessible == nullptr || accessible->actionInterface() == nullptr) {
    ADD_FAILURE() << "no accessible action interface";
    return false;
  }
  QAccessibleActionInterface* actions = accessible->actionInterface();
  const bool offered = actions->actionNames().contains(QAccessibleActionInterface::pressAction());
  actions->doAction(QAccessibleActionInterface::pressAction());
  return offered;
}

// Every text change the accessibility interface offers for the edit control
// `edit` (its value set, text inserted, deleted and replaced), as a screen
// reader or voice control would make them.
inline void AccessibleEdits(QWidget* edit) {
  QAccessibleInterface* accessible =
      edit != nullptr ? QAccessible::queryAccessibleInterface(edit) : nullptr;
  if (accessible == nullptr) {
    ADD_FAILURE() << "no accessible interface";
    return;
  }
  accessible->setText(QAccessible::Value, QStringLiteral("/changed/by/accessibility"));
  if (QAccessibleEditableTextInterface* editable = accessible->editableTextInterface()) {
    editable->insertText(0, QStringLiteral("inserted"));
    editable->deleteText(0, 1);
    editable->replaceText(0, 1, QStringLiteral("replaced"));
  }
}

// Watches the modal windows a command opens over the dialog, from inside
// their modal loops. Each is recorded when it appears; `whileOpen` runs once,
// for the first, and returns at once; each one is closed (a message box
// through its default button, any other dialog rejected) once no push button
// of the owner is held down by a press still on its way, so that whatever
// `whileOpen` set off happens while it is open.
// Modal windows that appear meanwhile are recorded and closed the same way,
// innermost first, so that no test hangs on them.
class ModalWatcher {
 public:
  struct Seen {
    QString kind;              // class name: "QMessageBox", "QFileDialog", "QDialog"
    QString name;              // object name
    QString text;              // a message box's text
    bool ownerEnabled = true;  // the dialog's window when it appeared
    bool enabled = false;      // the modal window itself
    bool usable = false;       // its closing button took the click
  };

  ModalWatcher(QWidget* owner, std::function<void(QWidget*)> whileOpen)
      : owner_(owner), whileOpen_(std::move(whileOpen)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(5);
  }
  const std::vector<Seen>& seen() const { return seen_; }

 private:
  struct Open {
    QPointer<QWidget> widget;
    std::size_t index;
  };

  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal == owner_ || !modal->isVisible()) return;
    Open* entry = nullptr;
    for (Open& o : open_) {
      if (o.widget == modal) entry = &o;
    }
    if (entry == nullptr) {
      Seen s;
      s.kind = QString::fromLatin1(modal->metaObject()->className());
      s.name = modal->objectName();
      if (auto* box = qobject_cast<QMessageBox*>(modal)) s.text = box->text();
      s.ownerEnabled = owner_ != nullptr && owner_->isEnabled();
      s.enabled = modal->isEnabled();
      seen_.push_back(s);
      open_.push_back({modal, seen_.size() - 1});
      if (seen_.size() == 1 && whileOpen_) whileOpen_(modal);
      return;
    }
    if (PressOnItsWay()) return;
    const std::size_t index = entry->index;
    QPointer<QWidget> widget = entry->widget;
    std::erase_if(open_, [&](const Open& o) { return o.widget == widget || o.widget.isNull(); });
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (box != nullptr && box->defaultButton() != nullptr) {
      box->defaultButton()->click();
    } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      // Through the dialog's own Cancel/Close button when it has one.
      for (auto* button : dialog->findChildren<QAbstractButton*>()) {
        const QString text = button->text().remove(u'&');
        if (text == QStringLiteral("Cancel") || text == QString::fromUtf8("Отмена")) {
          button->click();
          break;
        }
      }
    }
    seen_[index].usable = widget && !widget->isVisible();
    // A window that did not take the click is closed regardless, so that
    // the test fails on what it saw instead of hanging.
    if (widget && widget->isVisible()) {
      if (auto* dialog = qobject_cast<QDialog*>(widget.data())) dialog->done(QDialog::Rejected);
    }
  }

  // An accessible press holds its button down until the click lands, about
  // 100 ms later.
  bool PressOnItsWay() const {
    if (owner_ == nullptr) return false;
    const auto buttons = owner_->findChildren<QAbstractButton*>();
    return std::any_of(buttons.begin(), buttons.end(),
                       [](const QAbstractButton* b) { return b->isDown(); });
  }

  QWidget* owner_;
  std::function<void(QWidget*)> whileOpen_;
  QTimer timer_;
  std::vector<Seen> seen_;
  std::vector<Open> open_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Close();
    EXPECT_TRUE(ordavik::crypt::ResetCryptLayer()) << "a crypt-layer handle is still alive";
  }

  // Opens the dialog modelessly (OnInitDialog fills the lists) with the key
  // store read afresh, as the main window that owns the boxes.
  GOrdavik_Dlg& Open() {
    Close();
    EXPECT_TRUE(ordavik::crypt::ResetCryptLayer());
    dlg_ = std::make_unique<GOrdavik_Dlg>();
    EXPECT_TRUE(dlg_->Create(IDD_MAIN, nullptr));
    theApp.m_pMainWnd = dlg_.get();
    ExpectNothingHeld();
    return *dlg_;
  }

  void Close() {
    if (dlg_) {
      dlg_->DestroyWindow();
      dlg_.reset();
    }
    theApp.m_pMainWnd = nullptr;
  }

  GOrdavik_Dlg& dlg() { return *dlg_; }

  template <class W>
  W* Control(int id) {
    auto* widget = qobject_cast<W*>(ui::ControlWidget(*dlg_, id));
    EXPECT_NE(widget, nullptr) << "control " << id;
    return widget;
  }

  // The control's window text (a static's whole text, not what fits).
  QString Text(int id) {
    QWidget* widget = ui::ControlWidget(*dlg_, id);
    if (qobject_cast<QLabel*>(widget) != nullptr) {
      CString text;
      dlg_->GetDlgItem(id)->GetWindowText(text);
      return Q(text);
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text();
    ADD_FAILURE() << "control " << id << " has no text";
    return {};
  }

  bool Shown(int id) { return ui::ControlWidget(*dlg_, id)->isVisible(); }

  // Presses a push button the way the user does, then checks that the command
  // left nothing behind.
  void Click(int id) {
    Control<QAbstractButton>(id)->click();
    ExpectNothingHeld();
  }

  // Selects a list row with the mouse.
  void ClickRow(int listId, int row) {
    auto* list = Control<QListWidget>(listId);
    ASSERT_NE(list->item(row), nullptr) << "row " << row;
    list->scrollToItem(list->item(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list->visualItemRect(list->item(row)).center());
    ExpectNothingHeld();
  }

  QStringList Rows(int listId) {
    QStringList rows;
    auto* list = Control<QListWidget>(listId);
    for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
    return rows;
  }

  QString Selected(CListBox& list) {
    const int row = list.GetCurSel();
    if (row == LB_ERR) return {};
    CString text;
    list.GetText(row, text);
    return Q(text);
  }

  static void ExpectNothingHeld() {
    EXPECT_EQ(ordavik::crypt::LiveHandleCount(), 0u);
    EXPECT_EQ(ordavik::win32::LiveLocalBlocks(), 0u);
  }

  // The failure state with exactly this description.
  void ExpectFailure(const QString& description) {
    EXPECT_EQ(Text(IDC_LAST_STATUS), QStringLiteral("FAIL"));
    EXPECT_EQ(dlg_->m_statusColor, 0x000000FFu);
    EXPECT_TRUE(Shown(IDC_STATUS_INFO_LABEL));
    EXPECT_TRUE(Shown(IDC_STATUS_INFO));
    EXPECT_EQ(Text(IDC_STATUS_INFO), description);
  }

  void ExpectStartState() {
    EXPECT_EQ(Text(IDC_LAST_STATUS), QStringLiteral("Unknown"));
    EXPECT_EQ(dlg_->m_statusColor, 0u);
    EXPECT_FALSE(Shown(IDC_STATUS_INFO_LABEL));
    EXPECT_FALSE(Shown(IDC_STATUS_INFO));
  }

  std::unique_ptr<GOrdavik_Dlg> dlg_;
};

}  // namespace ordavik::program_test
