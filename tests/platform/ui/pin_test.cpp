// The provider's PIN dialog: what it shows in each language, and a write to a
// token that wants a login, answered through the real dialog.
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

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
    const auto pin = ordavik::ui::AskPin({"Card 7", false});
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
    EXPECT_EQ(ordavik::ui::AskPin(request), std::optional<std::string>("4321"));
    EXPECT_EQ(answerer.seen().times, 1);
    EXPECT_EQ(answerer.seen().labels, r.warnings + QStringList{prompt});
    EXPECT_EQ(answerer.seen().named, r.names);
  }
}

TEST(PinDialog, CancelGivesNoPin) {
  PinAnswerer answerer{QString()};
  EXPECT_EQ(ordavik::ui::AskPin({"Card", false}), std::nullopt);
  EXPECT_EQ(answerer.seen().times, 1);
}

struct LoginCase {
  const char* name;
  QString pin;               // typed into the dialog; empty: cancel
  unsigned long tokenFlags;  // added to the token's flags by the fault module
  int prompts;
  DWORD code;            // 0: stored
  QStringList warnings;  // the dialog's lines above its prompt
};

void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

class LoginWriteTest : public ProgramTest, public ::testing::WithParamInterface<LoginCase> {
 protected:
  void SetUp() override { ordavik::crypt::SetPinPrompt(ordavik::ui::AskPin); }
  void TearDown() override {
    ordavik::crypt::SetPinPrompt(nullptr);
    ProgramTest::TearDown();
  }
  TokenDir tokens_{TokenDir::Module::FaultModule};
};

// A token that refuses the write until the user logs in: the PIN dialog is
// asked once (never on a locked PIN), and only the right PIN stores.
TEST_P(LoginWriteTest, WritesOnlyAfterALoginWithTheRightPin) {
  const LoginCase& c = GetParam();
  ScopedEnv language("LANGUAGE", std::nullopt);
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  ScopedEnv lang("LANG", std::string("en_US.UTF-8"));
  PairSpec pair;
  pair.label = "c";
  pair.id = {1};
  pair.cls = KeyClass::Exchange;
  const auto token = tokens_.AddToken({"T", {pair}});
  const auto file =
      tokens_.WriteFile("c.cer", TokenDir::IssueCertificate(token.publicKeyInfo[0], "c"));
  GOrdavik_Dlg& d = Open();
  ASSERT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "c")});

  FaultControl fault;
  fault.RequireLogin(true);
  if (c.tokenFlags != 0) fault.TokenFlags(c.tokenFlags, 0);
  Control<QLineEdit>(IDC_CERT_PATH)->setText(QString::fromStdString(file.string()));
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

  std::size_t certificates = 0;
  for (const auto& object :
       ordavik::testkit::ReadTokenObjects(ordavik::testkit::SoftHsmModulePath(), "T")) {
    certificates += object.cls == kCkoCertificate ? 1 : 0;
  }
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

INSTANTIATE_TEST_SUITE_P(
    Pin, LoginWriteTest,
    ::testing::Values(
        LoginCase{"RightPin", QStringLiteral("1234"), 0, 1, 0, {}},
        LoginCase{"WrongPin", QStringLiteral("9999"), 0, 1, SCARD_W_WRONG_CHV, {}},
        LoginCase{"Cancelled", QString(), 0, 1, SCARD_W_CANCELLED_BY_USER, {}},
        LoginCase{"Locked", QStringLiteral("1234"), kCkfUserPinLocked, 0, SCARD_W_CHV_BLOCKED, {}},
        // The token says the next wrong PIN locks it: the real dialog says so.
        LoginCase{"FinalTry", QStringLiteral("1234"), kCkfUserPinFinalTry, 1, 0, {kFinalTryEn}}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace ordavik::program_test
