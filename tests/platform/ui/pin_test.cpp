// SPDX-License-Identifier: Apache-2.0
// The provider's PIN dialog: what it shows in each language, and a write to a
// token that wants a login, answered through the real dialog.
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/pin_dialog.h"
#include "testkit/faultmod.h"
#include "tests/app/program_harness.h"

namespace ordavik::program_test {
namespace {

// The warning lines, in each language.
const QString kCountLowEn = QStringLiteral("A wrong PIN was entered before.");
const QString kFinalTryEn = QStringLiteral("Warning: the next wrong PIN locks the token.");
const QString kCountLowRu = QString::fromUtf8("Ранее уже был введён неверный PIN-код.");
const QString kFinalTryRu =
    QString::fromUtf8("Внимание: следующий неверный PIN-код заблокирует токен.");

// AskPin's answer as a string (nullopt: cancelled), for comparing.
std::optional<std::string> Ask(const ordavik::crypt::PinRequest& request) {
  ordavik::crypt::PinBuffer pin;
  if (!ordavik::ui::AskPin(request, pin)) {
    EXPECT_EQ(pin.size(), 0u) << "a cancelled dialog leaves the buffer empty";
    return std::nullopt;
  }
  return std::string(pin.view());
}

// Answers the PIN dialog from inside its modal loop: records what it shows,
// types `pin` and accepts, or (pin empty) cancels.
class PinAnswerer {
 public:
  struct Seen {
    int times = 0;
    QString title;
    QStringList labels;  // every text line, top to bottom
    QStringList named;   // object names of the lines that have one
    bool masked = false;
  };

  explicit PinAnswerer(QString pin) : pin_(std::move(pin)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
  }
  const Seen& seen() const { return seen_; }

 private:
  void Poll() {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || dialog->objectName() != QLatin1String(ordavik::ui::kPinDialogName)) {
      return;
    }
    ++seen_.times;
    seen_.title = dialog->windowTitle();
    seen_.labels.clear();
    seen_.named.clear();
    for (auto* label : dialog->findChildren<QLabel*>()) {
      seen_.labels << label->text();
      if (!label->objectName().isEmpty()) seen_.named << label->objectName();
    }
    auto* field = dialog->findChild<QLineEdit*>(ordavik::ui::kPinFieldName);
    seen_.masked = field != nullptr && field->echoMode() == QLineEdit::Password;
    if (pin_.isEmpty() || field == nullptr) {
      dialog->reject();
      return;
    }
    field->setText(pin_);
    dialog->accept();
  }

  QString pin_;
  QTimer timer_;
  Seen seen_;
};

// Runs `act` once on the PIN dialog from inside its modal loop, as soon as it
// is the active modal window. A dialog `act` leaves open is cancelled with
// Esc afterwards, so no test hangs on it.
class PinDriver {
 public:
  explicit PinDriver(std::function<void(QDialog*)> act) : act_(std::move(act)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
  }
  int times() const { return times_; }

  static QLineEdit* Field(QDialog* dialog) {
    return dialog->findChild<QLineEdit*>(ordavik::ui::kPinFieldName);
  }
  static QPushButton* Button(QDialog* dialog, QDialogButtonBox::StandardButton which) {
    auto* box = dialog->findChild<QDialogButtonBox*>();
    return box != nullptr ? box->button(which) : nullptr;
  }

 private:
  void Poll() {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || dialog->objectName() != QLatin1String(ordavik::ui::kPinDialogName)) {
      return;
    }
    ++times_;
    act_(dialog);
    if (dialog->isVisible()) QTest::keyClick(dialog, Qt::Key_Escape);
  }

  std::function<void(QDialog*)> act_;
  QTimer timer_;
  int times_ = 0;
};

// The OK and Cancel buttons are named in the user's language, as the message
// boxes name theirs: never a Latin "OK" beside a Russian "Отмена".
TEST(PinDialog, ButtonsAreNamedInTheUsersLanguage) {
  struct Case {
    const char* lang;
    QString ok;
    QString cancel;
  };
  const std::vector<Case> cases = {
      {"en_US.UTF-8", QStringLiteral("OK"), QStringLiteral("Cancel")},
      {"ru_RU.UTF-8", QString::fromUtf8("ОК"), QString::fromUtf8("Отмена")},
  };
  ScopedEnv language("LANGUAGE", std::nullopt);
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    ScopedEnv lang("LANG", std::string(c.lang));
    // Qt's own catalogue for the language, as the program installs it at start.
    ASSERT_TRUE(ui::InstallToolkitTranslations());
    QString ok, cancel;
    QStringList buttons;
    PinDriver driver([&](QDialog* dialog) {
      QPushButton* okButton = PinDriver::Button(dialog, QDialogButtonBox::Ok);
      QPushButton* cancelButton = PinDriver::Button(dialog, QDialogButtonBox::Cancel);
      ASSERT_NE(okButton, nullptr);
      ASSERT_NE(cancelButton, nullptr);
      ok = okButton->text();
      cancel = cancelButton->text();
      for (auto* button : dialog->findChildren<QPushButton*>()) buttons << button->text();
      PinDriver::Field(dialog)->setText(QStringLiteral("1"));
      okButton->click();
    });
    EXPECT_EQ(Ask({"Card", false}), std::optional<std::string>("1"));
    EXPECT_EQ(driver.times(), 1);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(cancel, c.cancel);
    EXPECT_EQ(buttons.size(), 2);
  }
  ScopedEnv lang("LANG", std::string("en_US.UTF-8"));
  EXPECT_TRUE(ui::InstallToolkitTranslations());
}

// An empty PIN is no answer unless the token takes one (ulMinPinLen 0): OK
// stays disabled and neither Enter nor an accept gets past it; typing enables
// it, clearing the field disables it again.
TEST(PinDialog, OkNeedsAPinUnlessTheTokenTakesAnEmptyOne) {
  struct Row {
    const char* name;
    unsigned long minPinLength;
    QString typed;  // typed into the field before Enter
    bool cleared;   // the field emptied again before Enter
    bool okEnabled;
    std::optional<std::string> answer;
  };
  const std::vector<Row> rows = {
      {"empty, min 4", 4, QString(), false, false, std::nullopt},
      {"empty, min 1", 1, QString(), false, false, std::nullopt},
      {"typed then cleared, min 4", 4, QStringLiteral("12"), true, false, std::nullopt},
      {"one character, min 4", 4, QStringLiteral("7"), false, true, "7"},
      {"empty, min 0", 0, QString(), false, true, ""},
      {"PIN, min 0", 0, QStringLiteral("1234"), false, true, "1234"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    bool okEnabled = !r.okEnabled;
    bool openAfterEnter = false;
    bool openAfterAccept = false;
    PinDriver driver([&](QDialog* dialog) {
      QLineEdit* field = PinDriver::Field(dialog);
      QPushButton* ok = PinDriver::Button(dialog, QDialogButtonBox::Ok);
      ASSERT_NE(field, nullptr);
      ASSERT_NE(ok, nullptr);
      EXPECT_TRUE(ok->isDefault());
      QTest::keyClicks(field, r.typed);
      if (r.cleared) {
        EXPECT_TRUE(ok->isEnabled());
        field->clear();
      }
      okEnabled = ok->isEnabled();
      QTest::keyClick(field, Qt::Key_Return);
      openAfterEnter = dialog->isVisible();
      if (openAfterEnter) {
        dialog->accept();
        openAfterAccept = dialog->isVisible();
      }
    });
    const auto pin = Ask({"Card", false, false, r.minPinLength});
    EXPECT_EQ(driver.times(), 1);
    EXPECT_EQ(okEnabled, r.okEnabled);
    EXPECT_EQ(openAfterEnter, !r.okEnabled);
    EXPECT_EQ(openAfterAccept, !r.okEnabled);
    EXPECT_EQ(pin, r.answer);
  }
}

// The window manager's close (Alt+F4, the title bar's menu) cancels the
// dialog as Esc does, even with a PIN typed.
TEST(PinDialog, WindowManagersCloseCancels) {
  bool closedByEvent = false;
  PinDriver driver([&](QDialog* dialog) {
    PinDriver::Field(dialog)->setText(QStringLiteral("1234"));
    QCloseEvent close;
    QApplication::sendEvent(dialog, &close);
    closedByEvent = !dialog->isVisible();
  });
  EXPECT_EQ(Ask({"Card", false}), std::nullopt);
  EXPECT_EQ(driver.times(), 1);
  EXPECT_TRUE(closedByEvent);
}

// The dialog keeps its size, as the program's dialog and the boxes keep
// theirs: a resize, the window manager's or the program's, changes nothing.
TEST(PinDialog, KeepsItsSize) {
  QSize shown, afterResize;
  bool fixed = false;
  PinDriver driver([&](QDialog* dialog) {
    shown = dialog->size();
    fixed = dialog->minimumSize() == dialog->maximumSize();
    dialog->resize(shown + QSize(200, 150));
    QApplication::processEvents();
    afterResize = dialog->size();
  });
  EXPECT_EQ(Ask({"Card", false}), std::nullopt);
  EXPECT_EQ(driver.times(), 1);
  EXPECT_TRUE(fixed) << "no fixed size: a window manager may resize the dialog";
  EXPECT_EQ(afterResize, shown);
}

TEST(PinDialog, AsksInTheUsersLanguageWithTheTokenNamedAndTheInputMasked) {
  struct Case {
    const char* lang;
    QString title;
    QString prompt;
  };
  const std::vector<Case> cases = {
      {"en_US.UTF-8", QStringLiteral("PIN"),
       QStringLiteral("Enter the user PIN of token \"Card 7\":")},
      {"ru_RU.UTF-8", QString::fromUtf8("PIN-код"),
       QString::fromUtf8("Введите PIN-код пользователя токена «Card 7»:")},
  };
  ScopedEnv language("LANGUAGE", std::nullopt);
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  for (const Case& c : cases) {
    ScopedEnv lang("LANG", std::string(c.lang));
    PinAnswerer answerer(QStringLiteral("4321"));
    const auto pin = Ask({"Card 7", false});
    EXPECT_EQ(answerer.seen().times, 1) << c.lang;
    EXPECT_EQ(answerer.seen().title, c.title) << c.lang;
    EXPECT_EQ(answerer.seen().labels, QStringList{c.prompt}) << c.lang;
    EXPECT_TRUE(answerer.seen().masked) << c.lang;
    EXPECT_EQ(pin, std::optional<std::string>("4321")) << c.lang;
  }
}

// The token's user-PIN state in the dialog: one warning line per flag, above
// the prompt, in the user's language.
TEST(PinDialog, WarnsOfAnEarlierWrongPinAndOfTheFinalTry) {
  struct Row {
    const char* lang;
    bool countLow;
    bool finalTry;
    QStringList warnings;  // the lines above the prompt, top to bottom
    QStringList names;     // their object names
  };
  const QString low = QString::fromLatin1(ordavik::ui::kPinCountLowName);
  const QString last = QString::fromLatin1(ordavik::ui::kPinFinalTryName);
  const std::vector<Row> rows = {
      {"en_US.UTF-8", false, false, {}, {}},
      {"en_US.UTF-8", true, false, {kCountLowEn}, {low}},
      {"en_US.UTF-8", false, true, {kFinalTryEn}, {last}},
      {"en_US.UTF-8", true, true, {kCountLowEn, kFinalTryEn}, {low, last}},
      {"ru_RU.UTF-8", false, false, {}, {}},
      {"ru_RU.UTF-8", true, false, {kCountLowRu}, {low}},
      {"ru_RU.UTF-8", false, true, {kFinalTryRu}, {last}},
      {"ru_RU.UTF-8", true, true, {kCountLowRu, kFinalTryRu}, {low, last}},
  };
  ScopedEnv language("LANGUAGE", std::nullopt);
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.lang) + (r.countLow ? " countLow" : "") +
                 (r.finalTry ? " finalTry" : ""));
    ScopedEnv lang("LANG", std::string(r.lang));
    const QString prompt =
        QString::fromUtf8(r.lang[0] == 'r' ? "Введите PIN-код пользователя токена «Card 7»:"
                                           : "Enter the user PIN of token \"Card 7\":");
    PinAnswerer answerer(QStringLiteral("4321"));
    ordavik::crypt::PinRequest request;
    request.tokenLabel = "Card 7";
    request.countLow = r.countLow;
    request.finalTry = r.finalTry;
    EXPECT_EQ(Ask(request), std::optional<std::string>("4321"));
    EXPECT_EQ(answerer.seen().times, 1);
    EXPECT_EQ(answerer.seen().labels, r.warnings + QStringList{prompt});
    EXPECT_EQ(answerer.seen().named, r.names);
  }
}

TEST(PinDialog, CancelGivesNoPin) {
  PinAnswerer answerer{QString()};
  EXPECT_EQ(Ask({"Card", false}), std::nullopt);
  EXPECT_EQ(answerer.seen().times, 1);
}

struct LoginCase {
  const char* name;
  QString pin;                   // typed into the dialog; empty: cancel
  unsigned long tokenFlags = 0;  // added to the token's flags by the fault module
  int prompts = 1;
  DWORD code = 0;          // 0: stored
  QStringList warnings{};  // the dialog's lines above its prompt
};

void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

// A write through the real PIN dialog, in English, to the token "T" behind
// the fault module, whose one exchange pair "c" has no certificate yet.
class PinWriteTest : public ProgramTest {
 protected:
  void SetUp() override { ordavik::crypt::SetPinPrompt(ordavik::ui::AskPin); }
  void TearDown() override {
    ordavik::crypt::SetPinPrompt(nullptr);
    ProgramTest::TearDown();
  }

  // Makes the token and a certificate file for its pair, then opens the
  // dialog on it; the certificate's path is entered later, by
  // EnterCertificatePath.
  GOrdavik_Dlg& OpenOnTheToken() {
    const auto token = tokens_.AddToken({"T", {Pair("c", 1, KeyClass::Exchange)}});
    certificate_ =
        tokens_.WriteFile("c.cer", TokenDir::IssueCertificate(token.publicKeyInfo[0], "c"));
    GOrdavik_Dlg& d = Open();
    EXPECT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "c")});
    return d;
  }

  void EnterCertificatePath() {
    Control<QLineEdit>(IDC_CERT_PATH)->setText(QString::fromStdString(certificate_.string()));
  }

  // The certificates on the token, read past the fault module.
  std::size_t CertificatesOnTheToken() {
    std::size_t certificates = 0;
    for (const auto& object :
         ordavik::testkit::ReadTokenObjects(ordavik::testkit::SoftHsmModulePath(), "T")) {
      certificates += object.cls == kCkoCertificate ? 1 : 0;
    }
    return certificates;
  }

  ScopedEnv language_{"LANGUAGE", std::nullopt};
  ScopedEnv all_{"LC_ALL", std::nullopt};
  ScopedEnv messages_{"LC_MESSAGES", std::nullopt};
  ScopedEnv lang_{"LANG", std::string("en_US.UTF-8")};
  TokenDir tokens_{TokenDir::Module::FaultModule};
  std::filesystem::path certificate_;
};

class LoginWriteTest : public PinWriteTest, public ::testing::WithParamInterface<LoginCase> {};

// A token that refuses the write until the user logs in: the PIN dialog is
// asked once (never on a locked PIN), and only the right PIN stores.
TEST_P(LoginWriteTest, WritesOnlyAfterALoginWithTheRightPin) {
  const LoginCase& c = GetParam();
  GOrdavik_Dlg& d = OpenOnTheToken();
  ASSERT_FALSE(HasFailure());

  FaultControl fault;
  fault.RequireLogin(true);
  if (c.tokenFlags != 0) fault.TokenFlags(c.tokenFlags, 0);
  EnterCertificatePath();
  {
    PinAnswerer answerer(c.pin);
    Click(IDC_WRITE_CERT);
    EXPECT_EQ(answerer.seen().times, c.prompts);
    if (c.prompts > 0) {
      EXPECT_EQ(answerer.seen().labels,
                c.warnings + QStringList{QStringLiteral("Enter the user PIN of token \"T\":")});
    }
  }
  fault.Reset();

  const std::size_t certificates = CertificatesOnTheToken();
  if (c.code == 0) {
    EXPECT_EQ(Text(IDC_LAST_STATUS), QStringLiteral("OK"));
    EXPECT_EQ(certificates, 1u);
    EXPECT_TRUE(Rows(IDC_CONTAINER_LIST).isEmpty());
  } else {
    ExpectFailure(EnglishReport(QStringLiteral("CryptSetKeyParam"), c.code));
    EXPECT_EQ(certificates, 0u);
    EXPECT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "c")});
  }
  EXPECT_EQ(d.m_providerList.GetCurSel(), 0);
}

struct EmptyPinCase {
  const char* name;
  long minPinLength;  // the token's ulMinPinLen as the fault module reports it; -1: SoftHSM2's
  std::function<void(QDialog*)> act;
  unsigned long logins;  // C_Login calls that reached the token
  DWORD code;            // the write's report
};

void PrintTo(const EmptyPinCase& c, std::ostream* out) { *out << c.name; }

class EmptyPinWriteTest : public PinWriteTest,
                          public ::testing::WithParamInterface<EmptyPinCase> {};

// On a token that wants a login, the dialog gets the token's own minimum PIN
// length: an empty field never reaches C_Login (where it could spend the
// last try) unless the token says it takes an empty PIN, and a close from the
// window manager cancels the write without a login.
TEST_P(EmptyPinWriteTest, EmptyPinReachesTheTokenOnlyWhenItTakesOne) {
  const EmptyPinCase& c = GetParam();
  OpenOnTheToken();
  ASSERT_FALSE(HasFailure());

  FaultControl fault;
  fault.Reset();
  fault.RequireLogin(true);
  if (c.minPinLength >= 0) fault.MinPinLength(c.minPinLength);
  EnterCertificatePath();
  unsigned long loginsWhileOpen = 0;
  {
    PinDriver driver([&](QDialog* dialog) {
      c.act(dialog);
      loginsWhileOpen = fault.CallCount("C_Login");
    });
    Click(IDC_WRITE_CERT);
    EXPECT_EQ(driver.times(), 1);
  }
  const unsigned long logins = fault.CallCount("C_Login");
  fault.Reset();

  // Nothing reached the token while the dialog was open.
  EXPECT_EQ(loginsWhileOpen, 0u);
  EXPECT_EQ(logins, c.logins);
  ExpectFailure(EnglishReport(QStringLiteral("CryptSetKeyParam"), c.code));
  EXPECT_EQ(CertificatesOnTheToken(), 0u);
  EXPECT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "c")});
}

// Enter in the empty field, as the user would press it; the dialog is then
// cancelled by the driver's Esc when it stayed open.
void EnterInEmptyField(QDialog* dialog) {
  auto* ok = PinDriver::Button(dialog, QDialogButtonBox::Ok);
  EXPECT_NE(ok, nullptr);
  if (ok != nullptr) {
    EXPECT_FALSE(ok->isEnabled());
  }
  QTest::keyClick(PinDriver::Field(dialog), Qt::Key_Return);
}

// A field that takes an empty PIN, as the token says it does: OK is enabled
// and Enter gives the empty PIN.
void EnterInAcceptedEmptyField(QDialog* dialog) {
  auto* ok = PinDriver::Button(dialog, QDialogButtonBox::Ok);
  EXPECT_NE(ok, nullptr);
  if (ok != nullptr) {
    EXPECT_TRUE(ok->isEnabled());
  }
  QTest::keyClick(PinDriver::Field(dialog), Qt::Key_Return);
}

// The window manager's close with a PIN typed.
void CloseWithAPinTyped(QDialog* dialog) {
  PinDriver::Field(dialog)->setText(QStringLiteral("1234"));
  QCloseEvent close;
  QApplication::sendEvent(dialog, &close);
  EXPECT_FALSE(dialog->isVisible());
}

const EmptyPinCase kEmptyPinCases[] = {
    // SoftHSM2's own limit (4): Enter does nothing, Esc cancels.
    {.name = "TokensOwnLimit",
     .minPinLength = -1,
     .act = EnterInEmptyField,
     .logins = 0,
     .code = SCARD_W_CANCELLED_BY_USER},
    {.name = "MinimumOne",
     .minPinLength = 1,
     .act = EnterInEmptyField,
     .logins = 0,
     .code = SCARD_W_CANCELLED_BY_USER},
    // A token that says it takes an empty PIN gets it (SoftHSM2 behind the
    // module then refuses it as a wrong PIN).
    {.name = "MinimumZero",
     .minPinLength = 0,
     .act = EnterInAcceptedEmptyField,
     .logins = 1,
     .code = SCARD_W_WRONG_CHV},
    {.name = "WindowManagersClose",
     .minPinLength = -1,
     .act = CloseWithAPinTyped,
     .logins = 0,
     .code = SCARD_W_CANCELLED_BY_USER},
};

INSTANTIATE_TEST_SUITE_P(Pin, EmptyPinWriteTest, ::testing::ValuesIn(kEmptyPinCases),
                         [](const auto& param) { return std::string(param.param.name); });

const LoginCase kLoginCases[] = {
    {.name = "RightPin", .pin = QStringLiteral("1234")},
    {.name = "WrongPin", .pin = QStringLiteral("9999"), .code = SCARD_W_WRONG_CHV},
    {.name = "Cancelled", .pin = QString(), .code = SCARD_W_CANCELLED_BY_USER},
    {.name = "Locked",
     .pin = QStringLiteral("1234"),
     .tokenFlags = kCkfUserPinLocked,
     .prompts = 0,
     .code = SCARD_W_CHV_BLOCKED},
    // The token says the next wrong PIN locks it: the real dialog says so.
    {.name = "FinalTry",
     .pin = QStringLiteral("1234"),
     .tokenFlags = kCkfUserPinFinalTry,
     .warnings = {kFinalTryEn}},
};

INSTANTIATE_TEST_SUITE_P(Pin, LoginWriteTest, ::testing::ValuesIn(kLoginCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace ordavik::program_test
