// The provider's PIN dialog: what it shows in each language, and a write to a
// token that wants a login, answered through the real dialog.
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <string>
#include <vector>

#include "platform/ui/pin_dialog.h"
#include "tests/program_harness.h"
#include "tests/support/faultmod.h"

namespace ordavik::program_test {
namespace {

using ordavik::testkit::FaultControl;
using ordavik::testkit::KeyClass;
using ordavik::testkit::PairSpec;
using ordavik::testkit::TokenDir;

// PKCS #11 numbers: the object class that the write test counts on the token, and the token flag
// that its locked case raises.
constexpr unsigned long kCkoCertificate = 1;
constexpr unsigned long kCkfUserPinLocked = 0x00040000;

// Answers the PIN dialog from inside its modal loop: records what it shows,
// types `pin` and accepts, or (pin empty) cancels.
class PinAnswerer {
 public:
  // The count adds up over an answerer's life, while the other fields describe only the last
  // dialog answered.
  struct Seen {
    int times = 0;
    QString title;
    QStringList labels;
    bool masked = false;
  };

  // Construct it before the call that opens the dialog. That call blocks in a nested event loop,
  // and the 10 ms timer fires from inside that loop. The lambda holds `this`, so the object has to
  // stay where it was built.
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
    // Both ways out of Poll close the dialog, so one dialog counts once however many ticks pass,
    // and a repeated prompt would make this 2.
    ++seen_.times;
    seen_.title = dialog->windowTitle();
    seen_.labels.clear();
    for (auto* label : dialog->findChildren<QLabel*>()) seen_.labels << label->text();
    auto* field = dialog->findChild<QLineEdit*>(ordavik::ui::kPinFieldName);
    seen_.masked = field != nullptr && field->echoMode() == QLineEdit::Password;
    // A dialog without the field is rejected too. Otherwise its modal loop would keep running and
    // the test would hang instead of failing.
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
  // These three take precedence over LANG when the message language is looked up, so a value from
  // the machine running the test would defeat the loop below.
  ScopedEnv language("LANGUAGE", std::nullopt);
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  for (const Case& c : cases) {
    ScopedEnv lang("LANG", std::string(c.lang));
    PinAnswerer answerer(QStringLiteral("4321"));
    const auto pin = ordavik::ui::AskPin({"Card 7", false});
    EXPECT_EQ(answerer.seen().times, 1) << c.lang;
    EXPECT_EQ(answerer.seen().title, c.title) << c.lang;
    // Compares the whole list, so an extra label anywhere in the dialog fails as surely as a wrong
    // prompt.
    EXPECT_EQ(answerer.seen().labels, QStringList{c.prompt}) << c.lang;
    EXPECT_TRUE(answerer.seen().masked) << c.lang;
    EXPECT_EQ(pin, std::optional<std::string>("4321")) << c.lang;
  }
}

TEST(PinDialog, CancelGivesNoPin) {
  PinAnswerer answerer{QString()};
  // Cancelling has to give no value at all, which differs from an empty string.
  EXPECT_EQ(ordavik::ui::AskPin({"Card", false}), std::nullopt);
  EXPECT_EQ(answerer.seen().times, 1);
}

struct LoginCase {
  const char* name;
  QString pin;  // typed into the dialog; empty: cancel
  bool locked;
  int prompts;
  DWORD code;  // 0: stored
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in place of a raw
// byte dump.
void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

class LoginWriteTest : public ProgramTest, public ::testing::WithParamInterface<LoginCase> {
 protected:
  void SetUp() override { ordavik::crypt::SetPinPrompt(ordavik::ui::AskPin); }
  void TearDown() override {
    // The prompt is a setting of the crypt layer that outlives the fixture, so it is cleared here
    // to keep the dialog out of later tests.
    ordavik::crypt::SetPinPrompt(nullptr);
    ProgramTest::TearDown();
  }
  TokenDir tokens_{TokenDir::Module::FaultModule};
};

// A token that refuses the write until the user logs in: the PIN dialog is
// asked once (never on a locked PIN), and only the right PIN stores.
TEST_P(LoginWriteTest, WritesOnlyAfterALoginWithTheRightPin) {
  const LoginCase& c = GetParam();
  PairSpec pair;
  pair.label = "c";
  pair.id = {1};
  pair.cls = KeyClass::Exchange;
  const auto token = tokens_.AddToken({"T", {pair}});
  // Issued over the pair's own public key, so the certificate matches container "c".
  const auto file =
      tokens_.WriteFile("c.cer", TokenDir::IssueCertificate(token.publicKeyInfo[0], "c"));
  GOrdavik_Dlg& d = Open();
  ASSERT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "c")});

  FaultControl fault;
  // Raised only after the dialog has opened and listed the container, so the login demand first
  // meets the write.
  fault.RequireLogin(true);
  if (c.locked) fault.TokenFlags(kCkfUserPinLocked, 0);
  Control<QLineEdit>(IDC_CERT_PATH)->setText(QString::fromStdString(file.string()));
  {
    // The inner scope stops the polling timer as soon as the click has been judged.
    PinAnswerer answerer(c.pin);
    Click(IDC_WRITE_CERT);
    EXPECT_EQ(answerer.seen().times, c.prompts);
  }
  fault.Reset();

  std::size_t certificates = 0;
  // Reads through the SoftHSM module rather than the fault module, so the count shows what the
  // token really holds, whatever the program reports.
  for (const auto& object :
       ordavik::testkit::ReadTokenObjects(ordavik::testkit::SoftHsmModulePath(), "T")) {
    certificates += object.cls == kCkoCertificate ? 1 : 0;
  }
  if (c.code == 0) {
    EXPECT_EQ(Text(IDC_LAST_STATUS), QStringLiteral("OK"));
    EXPECT_EQ(certificates, 1u);
    // The row is present before the write and gone once a certificate is stored; a failed write
    // leaves it in place.
    EXPECT_TRUE(Rows(IDC_CONTAINER_LIST).isEmpty());
  } else {
    ExpectFailure(EnglishReport(QStringLiteral("CryptSetKeyParam"), c.code));
    EXPECT_EQ(certificates, 0u);
    EXPECT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "c")});
  }
  EXPECT_EQ(d.m_providerList.GetCurSel(), 0);
}

// WrongPin types 9999, so it expects one prompt, SCARD_W_WRONG_CHV and no certificate. Locked
// carries the same PIN as RightPin but expects 0 prompts, so that PIN is never typed.
INSTANTIATE_TEST_SUITE_P(
    Pin, LoginWriteTest,
    ::testing::Values(LoginCase{"RightPin", QStringLiteral("1234"), false, 1, 0},
                      LoginCase{"WrongPin", QStringLiteral("9999"), false, 1, SCARD_W_WRONG_CHV},
                      LoginCase{"Cancelled", QString(), false, 1, SCARD_W_CANCELLED_BY_USER},
                      LoginCase{"Locked", QStringLiteral("1234"), true, 0, SCARD_W_CHV_BLOCKED}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace ordavik::program_test
