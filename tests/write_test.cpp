// Write Cert over real SoftHSM2 tokens: which pair receives the certificate,
// what the token holds afterwards, how refused files are reported, and the
// certificate file's choice and loading.
#include <QDir>
#include <QFileInfo>

#include <functional>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/status.h"
#include "keystore/cert_file.h"
#include "tests/program_harness.h"
#include "tests/support/faultmod.h"

namespace ordavik::program_test {
namespace {

using ordavik::testkit::BuiltToken;
using ordavik::testkit::Bytes;
using ordavik::testkit::KeyClass;
using ordavik::testkit::PairSpec;
using ordavik::testkit::TokenDir;

// Drives the Write Cert dialog against real tokens and judges the outcome twice: by what the
// dialog shows and by what a separate read of the token finds. A test builds a token, has a
// certificate issued for one of its public keys, opens the dialog, then sets path and container
// and presses the button. Tokens must be added before Open(), because the tests expect the
// containers to be listed as soon as it returns. The two parameterized suites cover accepted and
// refused files; the single tests cover module faults, message boxes, language, accessibility,
// long paths and the file loader itself.
constexpr unsigned long kCkoCertificate = 1;

// Reads the token through the SoftHSM module directly, not through the dialog, so a stale or wrong
// list on screen cannot hide what was really stored. The loop takes a non-const reference so that
// matching objects can be moved out of the temporary list.
std::vector<ordavik::testkit::ObjectInfo> Certificates(const std::string& token) {
  std::vector<ordavik::testkit::ObjectInfo> certs;
  for (auto& object :
       ordavik::testkit::ReadTokenObjects(ordavik::testkit::SoftHsmModulePath(), token)) {
    if (object.cls == kCkoCertificate) certs.push_back(std::move(object));
  }
  return certs;
}

// Wraps DER in PEM armour to get a file that holds a good certificate in an encoding the loader
// refuses. 100 bytes, for example, become 136 base64 characters, split into lines of 64, 64 and 8.
Bytes Pem(const Bytes& der) {
  const QByteArray base64 =
      QByteArray(reinterpret_cast<const char*>(der.data()), static_cast<qsizetype>(der.size()))
          .toBase64();
  std::string text = "-----BEGIN CERTIFICATE-----\n";
  for (qsizetype at = 0; at < base64.size(); at += 64) {
    // For the last chunk mid() returns just what is left, so a length that is not a multiple of 64
    // needs no special case.
    text += base64.mid(at, 64).toStdString() + "\n";
  }
  text += "-----END CERTIFICATE-----\n";
  return Bytes(text.begin(), text.end());
}

class WriteTest : public ProgramTest {
 protected:
  // Types the path into the field, selects the container and presses Write
  // Cert; `answer` answers the question box when one comes.
  ui::BoxSeen Write(const QString& path, const QString& container, int answer = IDOK) {
    Control<QLineEdit>(IDC_CERT_PATH)->setText(path);
    const int row = dlg().m_containerList.FindString(-1, container.toStdU16String().c_str());
    // EXPECT rather than ASSERT, since a function that returns a value cannot use the fatal form.
    // With a missing container the run goes on, and SetCurSel(LB_ERR) then clears the selection.
    EXPECT_NE(row, LB_ERR) << container.toStdString();
    dlg().m_containerList.SetCurSel(row);
    // Has to exist before the click: the question box is opened and answered inside Click(), and
    // Seen() is read straight afterwards.
    ui::BoxAnswerer answerer(answer);
    Click(IDC_WRITE_CERT);
    return answerer.Seen();
  }

  TokenDir tokens_;
};

// One accepted write. `target` indexes both `pairs` and the built token's publicKeyInfo, so the
// certificate is issued for the very pair that `answer` leads to; the two must agree or the write
// would be refused as a foreign key.
struct StoreCase {
  const char* name;
  std::vector<PairSpec> pairs;  // one container, label "c"
  int answer;                   // IDYES / IDNO for the question; 0: no question
  std::size_t target;           // index of the pair that receives the certificate
  // True when a pair without a certificate remains, which keeps the container in the list after
  // the write. A container whose single pair has just received its certificate drops out.
  bool staysListed;
};

// GoogleTest finds this by argument type and prints the case name on failure instead of a dump of
// the struct's bytes.
void PrintTo(const StoreCase& c, std::ostream* out) { *out << c.name; }

class StoreTest : public WriteTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(StoreTest, StoresOnTheChosenPairOnly) {
  const StoreCase& c = GetParam();
  const BuiltToken token = tokens_.AddToken({"T", c.pairs});
  // Issued for the target pair's own key. In BothNo that is index 1, the signature pair with id 4,
  // so a write that went to the exchange pair could not pass the key comparison.
  const Bytes cert = TokenDir::IssueCertificate(token.publicKeyInfo[c.target], "holder");
  const auto file = tokens_.WriteFile("holder.cer", cert);
  GOrdavik_Dlg& d = Open();
  // Two pairs with the same label must show as a single row, not two.
  ASSERT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "c")});

  // Without an expected question IDOK is passed just to give the answerer a value; should a box
  // come up all the same, the check of `appeared` fails.
  const ui::BoxSeen seen = Write(QString::fromStdString(file.string()), ContainerName("T", "c"),
                                 c.answer == 0 ? IDOK : c.answer);

  EXPECT_EQ(seen.appeared, c.answer != 0);
  if (c.answer != 0) {
    EXPECT_EQ(seen.text,
              QStringLiteral("Warning: There are two key pairs in container. Do you want to use "
                             "AT_KEYEXCHANGE key pair?\n\nPress YES to use AT_KEYEXCHANGE "
                             "pair.\nPress NO to use AT_SIGNATURE."));
    EXPECT_EQ(seen.buttons.size(), 2);
    // value(0) yields an empty string on an empty list, where indexing would go out of bounds; the
    // size check above is non-fatal, so this line can be reached with no buttons.
    EXPECT_EQ(seen.defaultButton, seen.buttons.value(0));
    EXPECT_EQ(seen.icon, static_cast<int>(MB_ICONWARNING));
    EXPECT_EQ(seen.caption, QStringLiteral("test_write"));
  }
  EXPECT_EQ(Text(IDC_LAST_STATUS), QStringLiteral("OK"));
  // COLORREF keeps red in the low byte, then green, then blue, so 0x0000FF00 is pure green.
  EXPECT_EQ(d.m_statusColor, 0x0000FF00u);
  EXPECT_FALSE(Shown(IDC_STATUS_INFO));

  const auto certs = Certificates("T");
  // Fatal, because the lines below index the first element. It also catches a certificate stored
  // twice or on both pairs.
  ASSERT_EQ(certs.size(), 1u);
  // The certificate must carry the id and label of its key pair, as the id is what ties the two
  // objects together on the token. For BothNo this expects id 4, not 3.
  EXPECT_EQ(certs[0].id, c.pairs[c.target].id);
  EXPECT_EQ(certs[0].label, c.pairs[c.target].label);
  EXPECT_EQ(certs[0].value, cert);

  EXPECT_EQ(Rows(IDC_CONTAINER_LIST).contains(ContainerName("T", "c")), c.staysListed);
  // If the container left, the list is empty and has no selection; if it stayed, the rebuild
  // selects row 0.
  EXPECT_EQ(d.m_containerList.GetCurSel(), c.staysListed ? 0 : LB_ERR);
}

// The single-pair cases expect no question, whichever kind the pair is. The two-pair cases use the
// same token and differ just in the answer and the pair it leads to.
INSTANTIATE_TEST_SUITE_P(
    Pairs, StoreTest,
    ::testing::Values(
        StoreCase{"ExchangeOnly", {Pair("c", 1, KeyClass::Exchange)}, 0, 0, false},
        StoreCase{"SignatureOnly", {Pair("c", 2, KeyClass::Signature)}, 0, 0, false},
        StoreCase{"BothYes",
                  {Pair("c", 3, KeyClass::Exchange), Pair("c", 4, KeyClass::Signature)},
                  IDYES,
                  0,
                  true},
        StoreCase{"BothNo",
                  {Pair("c", 3, KeyClass::Exchange), Pair("c", 4, KeyClass::Signature)},
                  IDNO,
                  1,
                  true}),
    [](const auto& param) { return std::string(param.param.name); });

// One file that must not be stored, with the failing step and error code the report has to name.
// The path comes from a function because the file can be made only once the token and its good
// certificate exist.
struct RefusedCase {
  const char* name;
  // The file's path, written into `dir` as the case needs.
  std::function<QString(const TokenDir&, const Bytes& goodCert)> path;
  const char* operation;
  DWORD code;
  bool rebuilt;  // the lists are rebuilt (the file loaded)
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedTest : public WriteTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTest, StoresNothingAndReports) {
  const RefusedCase& c = GetParam();
  // Pair "c" is created first but listed second, after "a". That puts the write on row 1, which
  // lets the selection check tell a rebuilt list (row 0) from an untouched one (row 1).
  const BuiltToken token =
      tokens_.AddToken({"T", {Pair("c", 1, KeyClass::Exchange), Pair("a", 2, KeyClass::Exchange)}});
  // Belongs to the pair being written to, so a damaged copy of it is refused for the damage and
  // not for a wrong key.
  const Bytes good = TokenDir::IssueCertificate(token.publicKeyInfo[0]);
  const QString path = c.path(tokens_, good);
  GOrdavik_Dlg& d = Open();

  // The write goes to row 1; a rebuild selects row 0 again, a failed load
  // leaves the lists as they were.
  const ui::BoxSeen seen = Write(path, ContainerName("T", "c"));
  EXPECT_FALSE(seen.appeared);

  ExpectFailure(EnglishReport(QString::fromUtf8(c.operation), c.code));
  EXPECT_TRUE(Certificates("T").empty());
  EXPECT_EQ(Rows(IDC_CONTAINER_LIST),
            (QStringList{ContainerName("T", "a"), ContainerName("T", "c")}));
  EXPECT_EQ(d.m_containerList.GetCurSel(), c.rebuilt ? 0 : 1);
  // The press copies the field into m_certPath even when the load then fails, including for the
  // empty path.
  EXPECT_EQ(Q(d.m_certPath), path);
}

QString File(const TokenDir& dir, const char* name, const Bytes& bytes) {
  return QString::fromStdString(dir.WriteFile(name, bytes).string());
}

// The cases follow the order of the steps: opening the file, decoding it, comparing keys. Failures
// in opening leave the lists alone; failures in the later two come after the file has loaded and
// so rebuild them.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusedTest,
    ::testing::Values(
        RefusedCase{"AnotherKey",
                    [](const TokenDir& dir, const Bytes&) {
                      // Well formed, so it gets through decoding and fails at the key comparison.
                      return File(dir, "other.cer", TokenDir::ForeignCertificate());
                    },
                    "CertComparePublicKeyInfo", NTE_BAD_PUBLIC_KEY, true},
        RefusedCase{"Empty",
                    [](const TokenDir& dir, const Bytes&) { return File(dir, "e.cer", {}); },
                    "CertCreateCertificateContext", CRYPT_E_ASN1_EOD, true},
        RefusedCase{
            "Pem",
            [](const TokenDir& dir, const Bytes& good) { return File(dir, "p.cer", Pem(good)); },
            "CertCreateCertificateContext", CRYPT_E_ASN1_BADTAG, true},
        RefusedCase{"TrailingBytes",
                    [](const TokenDir& dir, const Bytes& good) {
                      Bytes bytes = good;
                      // One byte after a complete certificate is enough: the encoding must end
                      // exactly where the file does.
                      bytes.push_back(0);
                      return File(dir, "t.cer", bytes);
                    },
                    "CertCreateCertificateContext", CRYPT_E_ASN1_NOEOD, true},
        RefusedCase{"Truncated",
                    [](const TokenDir& dir, const Bytes& good) {
                      // The outer length still promises the 10 missing bytes, so the decoder runs
                      // out of data.
                      return File(dir, "s.cer", Bytes(good.begin(), good.end() - 10));
                    },
                    "CertCreateCertificateContext", CRYPT_E_ASN1_EOD, true},
        RefusedCase{"MissingFile",
                    [](const TokenDir& dir, const Bytes&) {
                      // The directory exists and just the file is absent, which gives a different
                      // code from the empty path below.
                      return QString::fromStdString((dir.dir() / "missing.cer").string());
                    },
                    "CreateFile", ERROR_FILE_NOT_FOUND, false},
        RefusedCase{"EmptyPath", [](const TokenDir&, const Bytes&) { return QString(); },
                    "CreateFile", ERROR_PATH_NOT_FOUND, false}),
    [](const auto& param) { return std::string(param.param.name); });

// Runs the dialog on the fault module, whose calls can be counted and made to fail. It does not
// derive from WriteTest, whose tokens_ uses the default module, so its test sets the path and
// presses the button itself.
class WriteFaultTest : public ProgramTest {
 protected:
  TokenDir tokens_{TokenDir::Module::FaultModule};
};

TEST_F(WriteFaultTest, PairGoneSinceListingIsReportedAndListsAreRebuilt) {
  const BuiltToken token = tokens_.AddToken({"T", {Pair("c", 1, KeyClass::Exchange)}});
  const auto file = tokens_.WriteFile("c.cer", TokenDir::IssueCertificate(token.publicKeyInfo[0]));
  GOrdavik_Dlg& d = Open();
  ClickRow(IDC_CONTAINER_LIST, 0);
  Control<QLineEdit>(IDC_CERT_PATH)->setText(QString::fromStdString(file.string()));

  // The exchange probe finds its key object gone; the container has no other.
  ordavik::testkit::FaultControl fault;
  fault.Reset();
  // Set after Open() and the row click, so the listing succeeds and the failure hits the write's
  // own lookup of the key.
  fault.FailCall("C_GetAttributeValue", 1, 0x82 /* CKR_OBJECT_HANDLE_INVALID */);
  Click(IDC_WRITE_CERT);
  // Taken before Reset() and before the checks. A count above zero shows that the slots were read
  // again after the failed write.
  const unsigned long rereads = fault.CallCount("C_GetSlotList");  // the rebuild's snapshot
  fault.Reset();

  EXPECT_GT(rereads, 0u);
  // The code is written out as a literal as well as through NTE_NO_KEY, which pins the exact
  // hexadecimal form in the report.
  ExpectFailure(
      QStringLiteral("ERROR - CryptGetUserKey; Error code: 0x8009000D\nERROR Description: ") +
      SystemText(NTE_NO_KEY));
  EXPECT_TRUE(Certificates("T").empty());
  EXPECT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "c")});
  EXPECT_EQ(d.m_containerList.GetCurSel(), 0);
}

TEST_F(WriteTest, GostPairTakesItsOwnCertificateAndRefusesAnother) {
  PairSpec gost = Pair("g", 7, KeyClass::Exchange);
  // Changes the algorithm alone; label, id 7 and the exchange class stay as Pair() set them.
  gost.alg = ordavik::testkit::KeyAlg::Gost2012_256Tc26;
  const BuiltToken token = tokens_.AddToken({"T", {gost}});
  const auto own = tokens_.WriteFile("own.cer", TokenDir::IssueCertificate(token.publicKeyInfo[0]));
  // Uses the same algorithm as the token's pair, so the refusal must come from the key itself and
  // not from a difference in algorithm.
  const auto other = tokens_.WriteFile(
      "other.cer", TokenDir::ForeignCertificate(ordavik::testkit::KeyAlg::Gost2012_256Tc26));
  Open();

  // The refused file goes first: it must leave the container free and listed, otherwise the second
  // Write() would not find it.
  Write(QString::fromStdString(other.string()), ContainerName("T", "g"));
  ExpectFailure(EnglishReport(QStringLiteral("CertComparePublicKeyInfo"), NTE_BAD_PUBLIC_KEY));
  EXPECT_TRUE(Certificates("T").empty());

  Write(QString::fromStdString(own.string()), ContainerName("T", "g"));
  EXPECT_EQ(Text(IDC_LAST_STATUS), QStringLiteral("OK"));
  const auto certs = Certificates("T");
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].id, Bytes{7});
  EXPECT_FALSE(Rows(IDC_CONTAINER_LIST).contains(ContainerName("T", "g")));
}

TEST_F(WriteTest, NoContainerSelectedShowsOnlyTheWarning) {
  tokens_.AddToken({"T", {Pair("c", 1, KeyClass::Exchange)}});
  GOrdavik_Dlg& d = Open();
  // A path that does not open: had the file been tried, its failure would
  // show in the status area.
  Control<QLineEdit>(IDC_CERT_PATH)
      ->setText(QString::fromStdString((tokens_.dir() / "missing.cer").string()));
  // Open() leaves the first container selected, so the selection has to be cleared by hand.
  d.m_containerList.SetCurSel(-1);

  ui::BoxAnswerer answer(IDOK);
  Click(IDC_WRITE_CERT);
  EXPECT_TRUE(answer.Seen().appeared);
  EXPECT_EQ(answer.Seen().text,
            QStringLiteral("Warning: You must select container to import certificate in."));
  EXPECT_EQ(answer.Seen().buttons.size(), 1);
  EXPECT_EQ(answer.Seen().icon, static_cast<int>(MB_ICONWARNING));
  // Exactly one box, so no question about key pairs follows the warning.
  EXPECT_EQ(answer.All().size(), 1u);

  ExpectStartState();
  EXPECT_TRUE(Certificates("T").empty());
  EXPECT_EQ(d.m_containerList.GetCurSel(), LB_ERR);  // not rebuilt
}

// Both warning boxes in Russian: the frame and the texts come from the
// Russian string table.
TEST_F(WriteTest, WarningsInRussian) {
  // LANGUAGE, LC_ALL and LC_MESSAGES outrank LANG in the usual locale lookup, so they are removed
  // to let LANG decide whatever the machine's own settings are.
  ScopedEnv language("LANGUAGE", std::nullopt);
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  ScopedEnv lang("LANG", std::string("ru_RU.UTF-8"));
  const BuiltToken token = tokens_.AddToken(
      {"T", {Pair("c", 1, KeyClass::Exchange), Pair("c", 2, KeyClass::Signature)}});
  const auto file = tokens_.WriteFile("c.cer", TokenDir::IssueCertificate(token.publicKeyInfo[0]));
  GOrdavik_Dlg& d = Open();

  d.m_containerList.SetCurSel(-1);
  {
    // The inner block ends this answerer before Write() creates its own for the second box.
    ui::BoxAnswerer answer(IDOK);
    Click(IDC_WRITE_CERT);
    EXPECT_EQ(answer.Seen().text,
              QString::fromUtf8("Предупреждение: Необходимо выбрать контейнер для "
                                "испортирования сертификата."));
  }

  const ui::BoxSeen seen =
      Write(QString::fromStdString(file.string()), ContainerName("T", "c"), IDYES);
  EXPECT_EQ(seen.text,
            QString::fromUtf8(
                "Предупреждение: В контейнере находится две ключевые пары. Вы хотите "
                "использовать AT_KEYEXCHANGE ключевую пару?\n\nНажмите ДА для использования "
                "пары AT_KEYEXCHANGE.\nНажмите NO для использования пары AT_SIGNATURE."));
  EXPECT_EQ(seen.buttons, QStringList({QString::fromUtf8("&Да"), QString::fromUtf8("&Нет")}));
  EXPECT_EQ(Text(IDC_LAST_STATUS), QStringLiteral("OK"));
  EXPECT_EQ(Certificates("T").size(), 1u);
}

// While Write Cert asks which pair to use, the dialog is disabled as a
// Windows owner is: a screen reader's or voice control's "press" on Write
// Cert or Exit reaches nothing. No second write starts beneath the question
// (no second box, one certificate object), the dialog is not closed under
// it, and once the question is answered the dialog is enabled again with the
// focus back on Write Cert.
TEST_F(WriteTest, AccessibilityPressesWhileTheQuestionIsOpenReachNothing) {
  const BuiltToken token = tokens_.AddToken(
      {"T", {Pair("c", 3, KeyClass::Exchange), Pair("c", 4, KeyClass::Signature)}});
  const Bytes cert = TokenDir::IssueCertificate(token.publicKeyInfo[0], "holder");
  const auto file = tokens_.WriteFile("holder.cer", cert);
  GOrdavik_Dlg& d = Open();
  QWidget* window = d.GetSafeQWidget();
  window->activateWindow();
  // The focus check near the end needs an active window, and activation by the window system can
  // take a moment.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  Control<QLineEdit>(IDC_CERT_PATH)->setText(QString::fromStdString(file.string()));
  ASSERT_EQ(d.m_containerList.GetCurSel(), 0);
  auto* writeCert = Control<QAbstractButton>(IDC_WRITE_CERT);
  // Gives the focus a known place to return to when the question closes.
  writeCert->setFocus();

  // All three start as true, the failing value, so a watcher that was not called cannot pass the
  // checks below.
  bool enabledInside = true;
  bool writeOffered = true, exitOffered = true;
  // Runs while the question is open. It just records what it sees; the checks follow once the
  // click has returned.
  ModalWatcher watcher(window, [&](QWidget*) {
    enabledInside = d.IsWindowEnabled() != FALSE;
    writeOffered = AccessiblePress(writeCert);
    exitOffered = AccessiblePress(ui::ControlWidget(d, IDOK));
  });
  Click(IDC_WRITE_CERT);  // the question's default button, Yes: the exchange pair

  ASSERT_EQ(watcher.seen().size(), 1u) << "a second write started beneath the question";
  const ModalWatcher::Seen& box = watcher.seen()[0];
  EXPECT_EQ(box.kind, QStringLiteral("QMessageBox"));
  EXPECT_TRUE(box.text.startsWith(QStringLiteral("Warning: There are two key pairs")));
  EXPECT_FALSE(box.ownerEnabled);
  EXPECT_FALSE(enabledInside);
  EXPECT_FALSE(writeOffered);
  EXPECT_FALSE(exitOffered);
  EXPECT_TRUE(box.enabled);
  EXPECT_TRUE(box.usable);

  EXPECT_TRUE(window->isVisible()) << "Exit closed the dialog under the question";
  EXPECT_TRUE(window->isEnabled());
  EXPECT_TRUE(d.IsWindowEnabled());
  EXPECT_EQ(Text(IDC_LAST_STATUS), QStringLiteral("OK"));
  const auto certs = Certificates("T");
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].value, cert);
  // Id 3 is the exchange pair, which shows that the box was closed by its default button, Yes.
  EXPECT_EQ(certs[0].id, Bytes{3});

  // Presses after the question land as usual again: Write Cert now asks
  // again (the container still has its signature pair free).
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  EXPECT_EQ(QApplication::focusWidget(), writeCert);
  ui::BoxAnswerer no(IDNO);
  EXPECT_TRUE(AccessiblePress(writeCert));
  // Waits up to five seconds, so the press may take effect after AccessiblePress() has returned.
  EXPECT_TRUE(QTest::qWaitFor([&] { return no.Seen().appeared; }, 5000));
  EXPECT_EQ(no.All().size(), 1u);
  ExpectNothingHeld();
}

TEST_F(WriteTest, ProviderSelectionReturnsToThePreferredOne) {
  const BuiltToken token =
      tokens_.AddToken({"T", {Pair("c", 1, KeyClass::Exchange), Pair("d", 2, KeyClass::Exchange)}});
  const auto file = tokens_.WriteFile("c.cer", TokenDir::IssueCertificate(token.publicKeyInfo[0]));
  // Both names point to the same module, so the token and its containers are the same under either
  // provider. The write can therefore go through the other one and still be checked in the usual
  // way.
  ScopedEnv env("ORDAVIK_PKCS11_MODULES",
                "other=" + ordavik::testkit::SoftHsmModulePath() +
                    ";Crypto-Pro=" + ordavik::testkit::SoftHsmModulePath());
  GOrdavik_Dlg& d = Open();
  // The second entry is selected at the start, so the choice follows the name and not the
  // position.
  ASSERT_EQ(Selected(d.m_providerList), QStringLiteral("Crypto-Pro"));
  ClickRow(IDC_PROVIDER_LIST, 0);
  ASSERT_EQ(Selected(d.m_providerList), QStringLiteral("other"));

  Write(QString::fromStdString(file.string()), ContainerName("T", "c"));
  EXPECT_EQ(Text(IDC_LAST_STATUS), QStringLiteral("OK"));
  // The rebuild after the write picks the provider anew and does not keep the row the user had
  // clicked.
  EXPECT_EQ(Selected(d.m_providerList), QStringLiteral("Crypto-Pro"));
  EXPECT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "d")});
}

TEST_F(WriteTest, LongPathIsOpenedWhole) {
  const BuiltToken token = tokens_.AddToken({"T", {Pair("c", 1, KeyClass::Exchange)}});
  std::filesystem::path dir = tokens_.dir();
  while (dir.string().size() < 300) dir /= std::string(40, 'd');
  // Each component adds 41 characters with its separator, so a 20-character base needs seven of
  // them to reach 307. Short components are used because file systems limit the length of a single
  // name.
  std::filesystem::create_directories(dir);
  const auto file = dir / "c.cer";
  const Bytes cert = TokenDir::IssueCertificate(token.publicKeyInfo[0]);
  tokens_.WriteFile("c.cer", cert);
  std::filesystem::copy_file(tokens_.dir() / "c.cer", file);
  // Guards the test's own premise: the path must be well past the classic limit of 260.
  ASSERT_GE(file.string().size(), 300u);
  Open();

  Write(QString::fromStdString(file.string()), ContainerName("T", "c"));
  EXPECT_EQ(Text(IDC_LAST_STATUS), QStringLiteral("OK"));
  ASSERT_EQ(Certificates("T").size(), 1u);
  EXPECT_EQ(Certificates("T")[0].value, cert);
}

TEST_F(WriteTest, ReadCertFileHandsOutExactlyTheBytes) {
  tokens_.AddToken({"T", {Pair("c", 1, KeyClass::Exchange)}});
  GOrdavik_Dlg& d = Open();
  // A tiny DER sequence holding the integer 5, not a certificate. The loader must hand it out all
  // the same, as decoding comes later.
  const Bytes bytes = {0x30, 0x03, 0x02, 0x01, 0x05};
  const auto file = tokens_.WriteFile("b.cer", bytes);
  const std::u16string path = file.u16string();

  BYTE* data = nullptr;
  DWORD size = 0;
  ASSERT_TRUE(ReadCertFile(path.c_str(), d, &data, &size));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Bytes(data, data + size), bytes);
  // The one live block is the returned data, so the name buffer has been freed and the file closed
  // by now.
  EXPECT_EQ(ordavik::win32::LiveLocalBlocks(), 1u);
  EXPECT_EQ(ordavik::win32::LiveFileHandles(), 0u);
  // The caller owns the block on success and must release it with LocalFree.
  LocalFree(data);
  ExpectStartState();

  // A block that cannot be had fails the load as a read; the name buffer is
  // the first allocation, the data block the second.
  data = nullptr;
  size = 0;
  ordavik::win32::FailLocalAllocAfter(2);
  EXPECT_FALSE(ReadCertFile(path.c_str(), d, &data, &size));
  // Put back to 0 right after the call, before the checks run.
  ordavik::win32::FailLocalAllocAfter(0);
  // On failure the output pointer stays null, so the caller has nothing to free.
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(ordavik::win32::LiveFileHandles(), 0u);
  ExpectFailure(EnglishReport(QStringLiteral("ReadFile"), ERROR_NOT_ENOUGH_MEMORY));
  ExpectNothingHeld();
}

// A file of gigabytes chosen as the certificate is refused from its size
// alone: nothing is read or stored, and the report names the size check and
// says why, in the user's language.
TEST_F(WriteTest, FileOfGigabytesIsRefusedFromItsSize) {
  ScopedEnv language("LANGUAGE", std::nullopt);
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  ScopedEnv lang("LANG", std::string("en_US.UTF-8"));
  tokens_.AddToken({"T", {Pair("c", 1, KeyClass::Exchange)}});
  // Sparse, so it costs no disk.
  const std::filesystem::path huge = tokens_.WriteFile("huge.cer", {});
  // 5 GiB does not fit in 32 bits: the high half of the size is 1 and the low half 0x40000000. The
  // uintmax_t keeps the shift from overflowing an int.
  std::filesystem::resize_file(huge, std::uintmax_t{5} << 30);
  const QString path = QString::fromStdString(huge.string());
  GOrdavik_Dlg& d = Open();
  {
    // Goes through the file chooser, so the path takes the same route as a user's choice.
    ui::ChooserAnswerer chooser(path);
    Click(IDC_BROWSE);
    ASSERT_TRUE(chooser.Seen().appeared);
  }
  ASSERT_EQ(Text(IDC_CERT_PATH), path);
  ClickRow(IDC_CONTAINER_LIST, 0);

  {
    ui::BoxAnswerer none(IDOK);
    Click(IDC_WRITE_CERT);
    EXPECT_FALSE(none.Seen().appeared);
  }
  // 0xDF is 223, ERROR_FILE_TOO_LARGE. The text after it is the program's own, which is why it is
  // spelled out here instead of being taken from the system.
  ExpectFailure(
      QStringLiteral("ERROR - GetFileSize; Error code: 0xDF\nERROR Description: The file is "
                     "too large to be a certificate: a certificate is at most 1 MiB.\r\n"));
  EXPECT_TRUE(Certificates("T").empty());
  EXPECT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "c")});
  EXPECT_EQ(d.m_containerList.GetCurSel(), 0);

  // The dialog stays open while LANG changes, so the next report must look the language up when it
  // is made. This guard is destroyed before `lang`, so the values are put back in reverse order.
  ScopedEnv russian("LANG", std::string("ru_RU.UTF-8"));
  Click(IDC_WRITE_CERT);
  EXPECT_EQ(Text(IDC_LAST_STATUS), QString::fromUtf8("Ошибка"));
  EXPECT_EQ(Text(IDC_STATUS_INFO),
            QString::fromUtf8("ОШИБКА - GetFileSize; Код ошибки: 0xDF\nОписание ОШИБКИ: Файл "
                              "слишком велик для сертификата: размер сертификата не может "
                              "превышать 1 МиБ.\r\n"));
  EXPECT_TRUE(Certificates("T").empty());
}

TEST_F(WriteTest, ChooserPutsTheChosenPathIntoTheField) {
  tokens_.AddToken({"T", {Pair("c", 1, KeyClass::Exchange)}});
  GOrdavik_Dlg& d = Open();
  // One byte of content will do, since choosing a file takes its path and does not load it.
  const auto chosen = tokens_.WriteFile("chosen.cer", {1});
  // A path longer than the classic 262-unit name buffer is taken whole.
  std::filesystem::path longDir = tokens_.dir();
  while (longDir.string().size() < 300) longDir /= std::string(40, 'd');
  std::filesystem::create_directories(longDir);
  const QString longChosen = QString::fromStdString((longDir / "long.cer").string());
  std::filesystem::copy_file(chosen, longChosen.toStdString());
  ASSERT_GT(longChosen.size(), 300);

  {
    ui::ChooserAnswerer answer(longChosen);
    Click(IDC_BROWSE);
    EXPECT_TRUE(answer.Seen().appeared);
    EXPECT_EQ(answer.Seen().initialName, QString());
    EXPECT_EQ(answer.Seen().nameFilters, QStringList{QStringLiteral("*.cer (*.cer)")});
    EXPECT_EQ(answer.Seen().defaultSuffix, QStringLiteral("cer"));
    EXPECT_TRUE(answer.Seen().acceptOpen);
    // Choosing updates both the member and the field; the Cancel step below relies on the member
    // holding this path.
    EXPECT_EQ(Q(d.m_certPath), longChosen);
    EXPECT_EQ(Text(IDC_CERT_PATH), longChosen);
  }

  // Text typed since the last read is not offered; Cancel changes nothing.
  Control<QLineEdit>(IDC_CERT_PATH)->setText(QStringLiteral("/typed.cer"));
  // The second argument makes the chooser cancel, so the short path given here must not turn up
  // anywhere.
  ui::ChooserAnswerer cancel(QString::fromStdString(chosen.string()), true);
  Click(IDC_BROWSE);
  EXPECT_TRUE(cancel.Seen().appeared);
  // The suggestion is the file name part of m_certPath. The typed text is still in the field
  // alone, because Browse does not read the field first.
  EXPECT_EQ(cancel.Seen().initialName, QStringLiteral("long.cer"));
  EXPECT_EQ(Q(d.m_certPath), longChosen);
  EXPECT_EQ(Text(IDC_CERT_PATH), QStringLiteral("/typed.cer"));
  ExpectStartState();
}

}  // namespace
}  // namespace ordavik::program_test
