// SPDX-License-Identifier: Apache-2.0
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
#include "testkit/faultmod.h"
#include "testkit/modules.h"
#include "tests/app/program_harness.h"

namespace ordavik::program_test {
namespace {

using ordavik::testkit::Certificates;

// `der` as Base64 text in lines of 64, ending each with `eol`; inside a PEM
// armour unless `armour` is false.
Bytes Pem(const Bytes& der, bool armour = true, const std::string& eol = "\n") {
  // toBase64 returns one unbroken string padded to a multiple of four characters, so the line
  // breaks come solely from the loop below. Empty `der` gives an empty string and the loop adds
  // nothing.
  const QByteArray base64 =
      QByteArray(reinterpret_cast<const char*>(der.data()), static_cast<qsizetype>(der.size()))
          .toBase64();
  std::string text = armour ? "-----BEGIN CERTIFICATE-----" + eol : std::string();
  // mid stops at the end of the data, so the last line is simply shorter: 100 bytes become 136
  // characters, cut into lines of 64, 64 and 8. With an empty `eol` the pieces join again into a
  // single line, which is how the one-line Base64 case is made.
  for (qsizetype at = 0; at < base64.size(); at += 64) {
    text += base64.mid(at, 64).toStdString() + eol;
  }
  if (armour) text += "-----END CERTIFICATE-----" + eol;
  return Bytes(text.begin(), text.end());
}

// Built from the string's own range, so no terminating zero is added. That matters to the text
// checks, where one binary byte is enough to stop a file from counting as Base64 text.
Bytes Ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

// `head` is taken by value and extended in place, so the caller's bytes stay as they were and a
// temporary can be moved in.
Bytes Join(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// What the status area says of a certificate in text form, after the frame.
const QString kTextCertificateEnglish = QStringLiteral(
    "The file holds the certificate as Base64 text (PEM). A DER-encoded (binary) certificate "
    "file is needed.\r\n");
const QString kTextCertificateRussian = QString::fromUtf8(
    "Файл содержит сертификат в текстовом виде Base64 (PEM). Нужен файл сертификата в двоичной "
    "кодировке DER.\r\n");

// A failed ASSERT leaves only this helper, not the test that called it, so a null window or an
// uncreatable directory records a failure and the caller goes on. ORDAVIK_SCREENSHOT_DIR has to be
// a string literal macro, because it is joined to "/" by literal concatenation.
void SaveScreenshot(QWidget* window, const QString& name) {
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QDir().mkpath(QStringLiteral(ORDAVIK_SCREENSHOT_DIR)));
  EXPECT_TRUE(window->grab().save(QStringLiteral(ORDAVIK_SCREENSHOT_DIR "/") + name));
}

// Fixture for tests that press Write Cert in an already opened dialog. Tests put their tokens and
// files into `tokens_`, call Open, then Write; Write needs the container to be listed under the
// provider selected at that moment.
class WriteTest : public ProgramTest {
 protected:
  // Types the path into the field, selects the container and presses Write
  // Cert; `answer` answers the question box when one comes.
  ui::BoxSeen Write(const QString& path, const QString& container, int answer = IDOK) {
    Control<QLineEdit>(IDC_CERT_PATH)->setText(path);
    // Searching from -1 begins at the first row. A missing container is recorded as a failure but
    // does not stop the write: LB_ERR is -1, so SetCurSel then clears the selection and the click
    // runs into the select-a-container warning instead of storing anything.
    const int row = dlg().m_containerList.FindString(-1, container.toStdU16String().c_str());
    EXPECT_NE(row, LB_ERR) << container.toStdString();
    dlg().m_containerList.SetCurSel(row);
    // The answerer has to exist before the click, because the question is opened and answered
    // while the click is still being handled. When no box comes, `answer` goes unused and the
    // result's `appeared` is false.
    ui::BoxAnswerer answerer(answer);
    Click(IDC_WRITE_CERT);
    return answerer.Seen();
  }

  TokenDir tokens_;
};

// One successful write. `target` indexes `pairs` and also the built token's publicKeyInfo, so the
// order of the pairs decides which key the certificate is issued for and which id it must end up
// with.
struct StoreCase {
  const char* name;
  std::vector<PairLayout> pairs;  // one container, label "c"
  int answer;                     // IDYES / IDNO for the question; 0: no question
  std::size_t target;             // index of the pair that receives the certificate
  bool staysListed;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages; without it the struct would be dumped as raw bytes.
void PrintTo(const StoreCase& c, std::ostream* out) { *out << c.name; }

class StoreTest : public WriteTest, public ::testing::WithParamInterface<StoreCase> {};

// The certificate is issued for the key of pair `target`, so the write can succeed only if the
// dialog picks that same pair. In BothNo, for instance, the answer is IDNO, the certificate
// belongs to index 1, and the stored object must carry id 4 and not 3.
TEST_P(StoreTest, StoresOnTheChosenPairOnly) {
  const StoreCase& c = GetParam();
  const BuiltToken token = tokens_.AddToken({"T", c.pairs});
  const Bytes cert = TokenDir::IssueCertificate(token.publicKeyInfo[c.target], "holder");
  const auto file = tokens_.WriteFile("holder.cer", cert);
  GOrdavik_Dlg& d = Open();
  // Two pairs that share the label "c" show as a single row, so the expected list is the same for
  // one pair and for two. Write depends on this row, hence the ASSERT.
  ASSERT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "c")});

  // A case with answer 0 expects no question. IDOK is passed merely as a filler, and `appeared`
  // below proves that it was not needed.
  const ui::BoxSeen seen = Write(QString::fromStdString(file.string()), ContainerName("T", "c"),
                                 c.answer == 0 ? IDOK : c.answer);

  EXPECT_EQ(seen.appeared, c.answer != 0);
  if (c.answer != 0) {
    EXPECT_EQ(seen.text,
              QStringLiteral("Warning: There are two key pairs in container. Do you want to use "
                             "AT_KEYEXCHANGE key pair?\n\nPress YES to use AT_KEYEXCHANGE "
                             "pair.\nPress NO to use AT_SIGNATURE."));
    EXPECT_EQ(seen.buttons.size(), 2);
    // value(0) yields an empty string when there are no buttons, so a failed size check above,
    // which does not end the test, cannot lead to an out-of-range access here.
    EXPECT_EQ(seen.defaultButton, seen.buttons.value(0));
    EXPECT_EQ(seen.icon, static_cast<int>(MB_ICONWARNING));
    EXPECT_EQ(seen.caption, QStringLiteral("test_write"));
  }
  EXPECT_EQ(Text(IDC_LAST_STATUS), QStringLiteral("OK"));
  EXPECT_EQ(d.m_statusColor, 0x0000FF00u);
  EXPECT_FALSE(Shown(IDC_STATUS_INFO));

  const auto certs = Certificates("T");
  // Exactly one object rules out a copy on the other pair, and it has to be an ASSERT because the
  // lines below index certs[0].
  ASSERT_EQ(certs.size(), 1u);
  // The id is what ties a certificate to its pair. The two pairs of a double container have the
  // same label, so only the id tells which of them received it.
  EXPECT_EQ(certs[0].id, c.pairs[c.target].id);
  EXPECT_EQ(certs[0].label, c.pairs[c.target].label);
  EXPECT_EQ(certs[0].value, cert);

  // A container leaves the list once no pair in it lacks a certificate. With one pair that happens
  // at once and the rebuilt list has no selection; with two, the other pair is still free, so the
  // row stays and is selected again.
  EXPECT_EQ(Rows(IDC_CONTAINER_LIST).contains(ContainerName("T", "c")), c.staysListed);
  EXPECT_EQ(d.m_containerList.GetCurSel(), c.staysListed ? 0 : LB_ERR);
}

// In the double containers the exchange pair comes first, at index 0, so Yes goes with target 0
// and No with target 1. Their ids, 3 and 4, differ so that the stored certificate can be traced to
// one of them.
const StoreCase kStoreCases[] = {
    {.name = "ExchangeOnly",
     .pairs = {Pair("c", 1, KeyClass::Exchange)},
     .answer = 0,
     .target = 0,
     .staysListed = false},
    {.name = "SignatureOnly",
     .pairs = {Pair("c", 2, KeyClass::Signature)},
     .answer = 0,
     .target = 0,
     .staysListed = false},
    {.name = "BothYes",
     .pairs = {Pair("c", 3, KeyClass::Exchange), Pair("c", 4, KeyClass::Signature)},
     .answer = IDYES,
     .target = 0,
     .staysListed = true},
    {.name = "BothNo",
     .pairs = {Pair("c", 3, KeyClass::Exchange), Pair("c", 4, KeyClass::Signature)},
     .answer = IDNO,
     .target = 1,
     .staysListed = true},
};

// The case name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must not repeat within the table.
INSTANTIATE_TEST_SUITE_P(Pairs, StoreTest, ::testing::ValuesIn(kStoreCases),
                         [](const auto& param) { return std::string(param.param.name); });

// One file that must not be stored. `path` is a function and not a fixed string because most files
// are derived from a certificate that can be issued only after the test has built its token and
// knows the key.
struct RefusedCase {
  const char* name;
  // The file's path, written into `dir` as the case needs.
  std::function<QString(const TokenDir&, const Bytes& goodCert)> path;
  const char* operation;
  DWORD code;
  // Tells the two kinds of failure apart: a file that loaded but was then refused leads to a
  // rebuild, while one that could not be opened leaves the lists and the selection alone.
  bool rebuilt;  // the lists are rebuilt (the file loaded)
  // The report's description; empty: the message table's text for `code`.
  QString description = {};
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedTest : public WriteTest, public ::testing::WithParamInterface<RefusedCase> {};

// Runs one refused file through the dialog and checks the report, the token and the lists
// together, so a refusal that still stored something, or lost the user's typed path, would show.
TEST_P(RefusedTest, StoresNothingAndReports) {
  const RefusedCase& c = GetParam();
  // "c" is added first, so publicKeyInfo[0] and the good certificate belong to it, yet the list
  // shows "a" before it. That puts the written container at row 1, where a selection reset to row
  // 0 can be told from one left untouched.
  const BuiltToken token =
      tokens_.AddToken({"T", {Pair("c", 1, KeyClass::Exchange), Pair("a", 2, KeyClass::Exchange)}});
  const Bytes good = TokenDir::IssueCertificate(token.publicKeyInfo[0]);
  const QString path = c.path(tokens_, good);
  GOrdavik_Dlg& d = Open();

  // The write goes to row 1; a rebuild selects row 0 again, a failed load
  // leaves the lists as they were.
  const ui::BoxSeen seen = Write(path, ContainerName("T", "c"));
  EXPECT_FALSE(seen.appeared);

  const QString operation = QString::fromUtf8(c.operation);
  ExpectFailure(c.description.isEmpty() ? EnglishReport(operation, c.code)
                                        : EnglishReport(operation, c.code, c.description));
  EXPECT_TRUE(Certificates("T").empty());
  EXPECT_EQ(Rows(IDC_CONTAINER_LIST),
            (QStringList{ContainerName("T", "a"), ContainerName("T", "c")}));
  // Row 1 was selected for the write. Seeing 0 therefore proves that a rebuild took place, and
  // seeing 1 proves that none did.
  EXPECT_EQ(d.m_containerList.GetCurSel(), c.rebuilt ? 0 : 1);
  // The path member keeps what was typed even when the file failed to open, the empty path
  // included.
  EXPECT_EQ(Q(d.m_certPath), path);
}

QString File(const TokenDir& dir, const char* name, const Bytes& bytes) {
  return QString::fromStdString(dir.WriteFile(name, bytes).string());
}

// Must stay below the text constants. Some entries copy kTextCertificateEnglish, and objects in
// one source file are initialised in order of definition, so a table placed above it would copy a
// string that is not yet constructed.
const RefusedCase kRefusedCases[] = {
    {.name = "AnotherKey",
     .path = [](const TokenDir& dir,
                const Bytes&) { return File(dir, "other.cer", TokenDir::ForeignCertificate()); },
     .operation = "CertComparePublicKeyInfo",
     .code = NTE_BAD_PUBLIC_KEY,
     .rebuilt = true},
    {.name = "Empty",
     .path = [](const TokenDir& dir, const Bytes&) { return File(dir, "e.cer", {}); },
     .operation = "CertCreateCertificateContext",
     .code = CRYPT_E_ASN1_EOD,
     .rebuilt = true},
    {.name = "Pem",
     .path = [](const TokenDir& dir, const Bytes& good) { return File(dir, "p.cer", Pem(good)); },
     .operation = "CertCreateCertificateContext",
     .code = CRYPT_E_ASN1_BADTAG,
     .rebuilt = true,
     .description = kTextCertificateEnglish},
    {.name = "Base64WithoutArmour",
     .path = [](const TokenDir& dir,
                const Bytes& good) { return File(dir, "b.cer", Pem(good, false, "\r\n")); },
     .operation = "CertCreateCertificateContext",
     .code = CRYPT_E_ASN1_BADTAG,
     .rebuilt = true,
     .description = kTextCertificateEnglish},
    // Text, but no Base64: the decoder's own text stays.
    {.name = "OtherText",
     .path = [](const TokenDir& dir,
                const Bytes&) { return File(dir, "o.cer", Ascii("not a certificate\n")); },
     .operation = "CertCreateCertificateContext",
     .code = CRYPT_E_ASN1_BADTAG,
     .rebuilt = true},
    {.name = "TrailingBytes",
     .path =
         [](const TokenDir& dir, const Bytes& good) {
           Bytes bytes = good;
           // One byte beyond a complete certificate. The outer DER length ends before the file
           // does, so this is reported as surplus data and not as a bad tag.
           bytes.push_back(0);
           return File(dir, "t.cer", bytes);
         },
     .operation = "CertCreateCertificateContext",
     .code = CRYPT_E_ASN1_NOEOD,
     .rebuilt = true},
    {.name = "Truncated",
     .path =
         [](const TokenDir& dir, const Bytes& good) {
           // The header still announces the full length while ten bytes are gone, so the decoder
           // runs out of data. The same code is expected for the empty file, which has no bytes to
           // begin with.
           return File(dir, "s.cer", Bytes(good.begin(), good.end() - 10));
         },
     .operation = "CertCreateCertificateContext",
     .code = CRYPT_E_ASN1_EOD,
     .rebuilt = true},
    {.name = "MissingFile",
     .path =
         [](const TokenDir& dir, const Bytes&) {
           // Only the file is missing and its directory exists, hence "file not found"; the empty
           // path in the next case gives "path not found" instead.
           return QString::fromStdString((dir.dir() / "missing.cer").string());
         },
     .operation = "CreateFile",
     .code = ERROR_FILE_NOT_FOUND,
     .rebuilt = false},
    {.name = "EmptyPath",
     .path = [](const TokenDir&, const Bytes&) { return QString(); },
     .operation = "CreateFile",
     .code = ERROR_PATH_NOT_FOUND,
     .rebuilt = false},
};

INSTANTIATE_TEST_SUITE_P(Files, RefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Checks IsTextCertificate directly, without dialog or token. A file counts as text either through
// a certificate's armour, even with other text ahead of it, or by being Base64 from beginning to
// end with the start of a certificate; the false rows each break one of these conditions.
TEST(TextCertificate, RecognisedByArmourOrWholeBase64) {
  const Bytes der = TokenDir::ForeignCertificate();
  // The near misses differ from an accepted file in one point. "MIIBx" has five letters where
  // Base64 comes in groups of four, "MI==MIIB" has padding before its end, and "MIIB" followed by
  // a zero byte is no longer pure text. "QUJDRA==" is well formed, so only its content can rule it
  // out.
  const struct {
    const char* name;
    Bytes bytes;
    bool text;
  } cases[] = {
      {"armour", Pem(der), true},
      {"armour after a dump", Join(Ascii("Certificate:\n    Data: ...\n"), Pem(der)), true},
      {"armour of another object", Ascii("-----BEGIN PUBLIC KEY-----\nMFkw\n"), false},
      {"bare Base64, CRLF lines", Pem(der, false, "\r\n"), true},
      {"bare Base64, one line", Pem(der, false, ""), true},
      {"DER", der, false},
      {"empty", {}, false},
      {"prose", Ascii("not a certificate\n"), false},
      {"Base64 of no SEQUENCE", Ascii("QUJDRA==\n"), false},
      {"letters not a multiple of four", Ascii("MIIBx\n"), false},
      {"padding inside", Ascii("MI==MIIB\n"), false},
      {"Base64 and a binary byte", Join(Ascii("MIIB"), Bytes{0x00}), false},
  };
  for (const auto& c : cases) {
    // For the empty row data() may be a null pointer with size 0, so the function has to respect
    // the size before it looks at a byte.
    EXPECT_EQ(IsTextCertificate(c.bytes.data(), static_cast<DWORD>(c.bytes.size())), c.text)
        << c.name;
  }
}

// Only a certificate's armour earns the hint that the file is a certificate in
// the wrong form; any other PEM object renamed .cer keeps the decoder's own
// description, through Write Cert on a real token.
TEST_F(WriteTest, TextHintOnlyForACertificatesArmour) {
  const BuiltToken token = tokens_.AddToken({"T", {Pair("c", 1, KeyClass::Exchange)}});
  const Bytes der = TokenDir::IssueCertificate(token.publicKeyInfo[0]);
  // The same body goes under whichever label is given, so the label alone decides the outcome. It
  // is not a whole certificate either: the hint must come from the armour, not from decoding what
  // is inside. It brings its own newline, whatever `eol` is.
  const std::string body = "MIIBszCCAVmgAwIBAgIU\n";
  // One armoured object: the label between "-----BEGIN " and "-----".
  const auto armour = [&](const std::string& label, const std::string& eol = "\n") {
    return Ascii("-----BEGIN " + label + "-----" + eol + body + "-----END " + label + "-----" +
                 eol);
  };
  // "CERTIFICATE REQUEST" and "CERTIFICATE PAIR" begin with the accepted word, so a plain prefix
  // or substring search would wrongly give the hint. The key followed by a certificate shows that
  // the search must go on after a first armour that does not match, and the lower-case row that
  // case counts.
  const struct {
    const char* name;
    Bytes bytes;
    bool hint;
  } cases[] = {
      {"CERTIFICATE", Pem(der), true},
      {"X509 CERTIFICATE", armour("X509 CERTIFICATE"), true},
      {"TRUSTED CERTIFICATE", armour("TRUSTED CERTIFICATE"), true},
      {"CERTIFICATE after blank CRLF lines and spaces",
       Join(Ascii("\r\n\r\n  \t"), Pem(der, true, "\r\n")), true},
      {"CERTIFICATE after a key in the same file",
       Join(armour("PRIVATE KEY"), armour("CERTIFICATE")), true},
      {"PRIVATE KEY", armour("PRIVATE KEY"), false},
      {"ENCRYPTED PRIVATE KEY", armour("ENCRYPTED PRIVATE KEY"), false},
      {"EC PRIVATE KEY", armour("EC PRIVATE KEY"), false},
      {"PUBLIC KEY", armour("PUBLIC KEY"), false},
      {"CERTIFICATE REQUEST", armour("CERTIFICATE REQUEST"), false},
      {"NEW CERTIFICATE REQUEST, CRLF lines", armour("NEW CERTIFICATE REQUEST", "\r\n"), false},
      {"PKCS7", armour("PKCS7"), false},
      {"X509 CRL", armour("X509 CRL"), false},
      {"CERTIFICATE PAIR", armour("CERTIFICATE PAIR"), false},
      {"lower-case certificate", armour("certificate"), false},
      {"BEGIN without a label", Ascii("-----BEGIN-----\n" + body), false},
  };
  GOrdavik_Dlg& d = Open();
  // Numbers the files pem0.cer, pem1.cer and so on, giving each row a file of its own. One dialog
  // serves all the rows, so a refused write must also leave it ready for the next one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = QString::fromStdString(
        tokens_.WriteFile("pem" + std::to_string(n++) + ".cer", c.bytes).string());
    const ui::BoxSeen seen = Write(path, ContainerName("T", "c"));
    EXPECT_FALSE(seen.appeared);
    const QString operation = QStringLiteral("CertCreateCertificateContext");
    ExpectFailure(c.hint ? EnglishReport(operation, CRYPT_E_ASN1_BADTAG, kTextCertificateEnglish)
                         : EnglishReport(operation, CRYPT_E_ASN1_BADTAG));
    EXPECT_TRUE(Certificates("T").empty());
    EXPECT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "c")});
    // The rebuild after a refusal keeps the only container and selects it, which is what lets the
    // next row write to it again.
    EXPECT_EQ(d.m_containerList.GetCurSel(), 0);
  }
}

// A Base64 certificate in a Russian session: the operation and code as in
// English, the description from the Russian string table.
TEST_F(WriteTest, TextCertificateIsDescribedInRussian) {
  // These three take precedence over LANG in the usual locale lookup, so they are cleared to let
  // LANG decide whatever the machine running the test has set. The settings have to be in place
  // before Open and, as named variables, last until the test ends.
  ScopedEnv language("LANGUAGE", std::nullopt);
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  ScopedEnv lang("LANG", std::string("ru_RU.UTF-8"));
  const BuiltToken token = tokens_.AddToken({"T", {Pair("c", 1, KeyClass::Exchange)}});
  const auto file =
      tokens_.WriteFile("p.cer", Pem(TokenDir::IssueCertificate(token.publicKeyInfo[0])));
  GOrdavik_Dlg& d = Open();

  Write(QString::fromStdString(file.string()), ContainerName("T", "c"));

  EXPECT_EQ(Text(IDC_LAST_STATUS), QString::fromUtf8("Ошибка"));
  // Red, given that a COLORREF keeps red in its lowest byte; a successful write shows 0x0000FF00,
  // green.
  EXPECT_EQ(d.m_statusColor, 0x000000FFu);
  EXPECT_TRUE(Shown(IDC_STATUS_INFO));
  // Compared as a whole: the frame and the description are Russian while the function name is left
  // untranslated. 0x8009310B is CRYPT_E_ASN1_BADTAG, the same code that the English cases expect.
  EXPECT_EQ(Text(IDC_STATUS_INFO),
            QString::fromUtf8("ОШИБКА - CertCreateCertificateContext; Код ошибки: 0x8009310B\n"
                              "Описание ОШИБКИ: ") +
                kTextCertificateRussian);
  EXPECT_TRUE(Certificates("T").empty());
  SaveScreenshot(d.GetSafeQWidget(), QStringLiteral("dialog-ru-base64-refused.png"));
}

// Separate from WriteTest because its tokens are reached through the fault module, which can make
// a chosen PKCS#11 call fail and count calls. It has no Write helper, so the test fills in the
// dialog itself and can arm the fault just before the click.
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
  // Clears what opening the dialog and selecting the row have counted, so that the armed failure
  // and the call count below refer to the click alone.
  fault.Reset();
  fault.FailCall("C_GetAttributeValue", 1, 0x82 /* CKR_OBJECT_HANDLE_INVALID */);
  Click(IDC_WRITE_CERT);
  // Read before the second Reset, which starts the counting afresh. Any slot listing during the
  // click shows that the token was read again and the old rows were not simply kept.
  const unsigned long rereads = fault.CallCount("C_GetSlotList");  // the rebuild's snapshot
  fault.Reset();

  EXPECT_GT(rereads, 0u);
  // The PKCS#11 error does not reach the user: a pair whose key object is gone is reported as a
  // missing key, 0x8009000D being NTE_NO_KEY. The key itself was never removed, so the rebuilt
  // list offers the container again.
  ExpectFailure(
      QStringLiteral("ERROR - CryptGetUserKey; Error code: 0x8009000D\nERROR Description: ") +
      SystemText(NTE_NO_KEY));
  EXPECT_TRUE(Certificates("T").empty());
  EXPECT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "c")});
  EXPECT_EQ(d.m_containerList.GetCurSel(), 0);
}

TEST_F(WriteTest, GostPairTakesItsOwnCertificateAndRefusesAnother) {
  PairLayout gost = Pair("g", 7, KeyClass::Exchange);
  gost.alg = ordavik::testkit::KeyAlg::Gost2012_256Tc26;
  const BuiltToken token = tokens_.AddToken({"T", {gost}});
  const auto own = tokens_.WriteFile("own.cer", TokenDir::IssueCertificate(token.publicKeyInfo[0]));
  // Uses the pair's own algorithm, so the refusal must come from comparing the keys and cannot be
  // explained by a difference in algorithm.
  const auto other = tokens_.WriteFile(
      "other.cer", TokenDir::ForeignCertificate(ordavik::testkit::KeyAlg::Gost2012_256Tc26));
  Open();

  // The refused certificate has to go first: once the right one is stored, the container leaves
  // the list and there is no row left to write to.
  Write(QString::fromStdString(other.string()), ContainerName("T", "g"));
  ExpectFailure(EnglishReport(QStringLiteral("CertComparePublicKeyInfo"), NTE_BAD_PUBLIC_KEY));
  EXPECT_TRUE(Certificates("T").empty());

  Write(QString::fromStdString(own.string()), ContainerName("T", "g"));
  EXPECT_EQ(Text(IDC_LAST_STATUS), QStringLiteral("OK"));
  const auto certs = Certificates("T");
  ASSERT_EQ(certs.size(), 1u);
  // Braces make this one byte of value 7, the id given to the pair, and not seven zero bytes.
  EXPECT_EQ(certs[0].id, Bytes{7});
  EXPECT_FALSE(Rows(IDC_CONTAINER_LIST).contains(ContainerName("T", "g")));
}

// A token forwarded by `p11-kit server` and an NSS softokn database, each
// registered with p11-kit as a user has them, beside SoftHSM2: each provider
// lists its containers and takes a certificate for its own pair, and a
// certificate for another key is refused with nothing stored.
TEST_F(WriteTest, ForwardedTokenAndNssDatabaseBesideSoftHsm) {
  using ordavik::testkit::NssDatabase;
  const BuiltToken local = tokens_.AddToken({"Local", {Pair("here", 1, KeyClass::Exchange)}});
  const BuiltToken forwarded =
      tokens_.AddToken({"Forwarded", {Pair("there", 1, KeyClass::Signature)}});
  ordavik::testkit::P11KitServer server("Forwarded", tokens_.confPath());
  NssDatabase nss("firefox");
  const Bytes nssKey = nss.GenerateKeyPair(ordavik::testkit::KeyAlg::EcP256);
  // Modules are registered out of alphabetical order, but the provider list comes out sorted as
  // forwarded, nss, softhsm2. The row numbers 0, 1 and 2 used below rest on that order, which is
  // why it is asserted right after Open.
  ordavik::testkit::ModuleRegistry registry;
  registry.Add("softhsm2", {"module: " + ordavik::testkit::SoftHsmModulePath()});
  registry.Add("forwarded", {"remote: " + server.address()});
  registry.Add("nss", nss.ModuleOptions());
  GOrdavik_Dlg& d = Open();
  ASSERT_EQ(Rows(IDC_PROVIDER_LIST), (QStringList{"forwarded", "nss", "softhsm2"}));

  // The NSS pair has no label: its container is named by its CKA_ID.
  ClickRow(IDC_PROVIDER_LIST, 1);
  const QStringList nssRows = Rows(IDC_CONTAINER_LIST);
  ASSERT_EQ(nssRows.size(), 1);
  const QString nssPrefix = ContainerName(NssDatabase::kTokenLabel, "");
  EXPECT_TRUE(nssRows[0].startsWith(nssPrefix)) << nssRows[0].toStdString();

  // What the loop needs for one provider. `certificates` is a function so that the token is read
  // afresh on each call, before and after the write, and because the NSS database is read through
  // its own registration and PIN.
  struct Target {
    int providerRow;
    QStringList rows;  // the provider's containers before the write
    QString container;
    Bytes certificate;
    std::function<std::vector<ordavik::testkit::ObjectInfo>()> certificates;
  };
  const std::vector<Target> targets = {
      {0,
       {ContainerName("Forwarded", "there")},
       ContainerName("Forwarded", "there"),
       TokenDir::IssueCertificate(forwarded.publicKeyInfo[0], "there"),
       [] { return Certificates("Forwarded"); }},
      {1, nssRows, nssRows[0], TokenDir::IssueCertificate(nssKey, "nss"),
       [] {
         std::vector<ordavik::testkit::ObjectInfo> certs;
         ordavik::testkit::ReadOptions read;
         read.userPin = "firefox";
         // The loop variable is a non-const reference because matching objects are moved out of
         // the returned list, which lives until the loop ends.
         for (auto& o :
              ordavik::testkit::ReadRegisteredTokenObjects("nss", NssDatabase::kTokenLabel, read)) {
           if (o.cls == kCkoCertificate) certs.push_back(std::move(o));
         }
         return certs;
       }},
      // The forwarded token is SoftHSM2's too, and its pair is certified by now.
      {2,
       {ContainerName("Local", "here")},
       ContainerName("Local", "here"),
       TokenDir::IssueCertificate(local.publicKeyInfo[0], "here"),
       [] { return Certificates("Local"); }},
  };
  const auto other = tokens_.WriteFile("other.cer", TokenDir::ForeignCertificate());
  for (const Target& t : targets) {
    SCOPED_TRACE(t.container.toStdString());
    ClickRow(IDC_PROVIDER_LIST, t.providerRow);
    QStringList rows = Rows(IDC_CONTAINER_LIST);
    // Sorted so that the comparison does not depend on the order in which the provider lists its
    // containers.
    rows.sort();
    EXPECT_EQ(rows, t.rows);

    // The foreign certificate is tried while the token still holds none, so an empty result shows
    // that the refusal stored nothing. The order also matters because a successful write takes the
    // container off the list.
    Write(QString::fromStdString(other.string()), t.container);
    ExpectFailure(EnglishReport(QStringLiteral("CertComparePublicKeyInfo"), NTE_BAD_PUBLIC_KEY));
    EXPECT_TRUE(t.certificates().empty());

    // A write that loads its file rebuilds the lists, and the provider selection may go back to
    // the preferred one. The row is therefore clicked again before the second write and once more
    // before the final check.
    ClickRow(IDC_PROVIDER_LIST, t.providerRow);
    const auto file = tokens_.WriteFile("own.cer", t.certificate);
    Write(QString::fromStdString(file.string()), t.container);
    EXPECT_EQ(Text(IDC_LAST_STATUS), QStringLiteral("OK"));
    const auto certs = t.certificates();
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0].value, t.certificate);
    // Certified now, the pair's container is no longer offered.
    ClickRow(IDC_PROVIDER_LIST, t.providerRow);
    EXPECT_FALSE(Rows(IDC_CONTAINER_LIST).contains(t.container));
  }
  EXPECT_EQ(d.m_providerList.GetCount(), 3);
  // The dialog is closed and the crypt layer reset while the registry, the NSS database and the
  // server are still alive; as locals they are destroyed only when the test body ends.
  Close();
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
}

TEST_F(WriteTest, NoContainerSelectedShowsOnlyTheWarning) {
  tokens_.AddToken({"T", {Pair("c", 1, KeyClass::Exchange)}});
  GOrdavik_Dlg& d = Open();
  // A path that does not open: had the file been tried, its failure would
  // show in the status area.
  Control<QLineEdit>(IDC_CERT_PATH)
      ->setText(QString::fromStdString((tokens_.dir() / "missing.cer").string()));
  // Open may leave a row selected, so the selection is cleared explicitly to reach the warning.
  d.m_containerList.SetCurSel(-1);

  ui::BoxAnswerer answer(IDOK);
  Click(IDC_WRITE_CERT);
  EXPECT_TRUE(answer.Seen().appeared);
  EXPECT_EQ(answer.Seen().text,
            QStringLiteral("Warning: You must select container to import certificate in."));
  EXPECT_EQ(answer.Seen().buttons.size(), 1);
  EXPECT_EQ(answer.Seen().icon, static_cast<int>(MB_ICONWARNING));
  // Exactly one box: after the warning is dismissed the write stops and does not go on to a
  // question or a second message.
  EXPECT_EQ(answer.All().size(), 1u);

  // The status area must look as it did when the dialog opened, since a missing selection is
  // reported by the box alone.
  ExpectStartState();
  EXPECT_TRUE(Certificates("T").empty());
  EXPECT_EQ(d.m_containerList.GetCurSel(), LB_ERR);  // not rebuilt
}

// Both warning boxes in Russian: the frame and the texts come from the
// Russian string table.
TEST_F(WriteTest, WarningsInRussian) {
  ScopedEnv language("LANGUAGE", std::nullopt);
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  ScopedEnv lang("LANG", std::string("ru_RU.UTF-8"));
  // An exchange and a signature pair under one label are what bring up the second box. The
  // certificate is issued for index 0, the exchange pair, and so matches the answer IDYES given
  // later.
  const BuiltToken token = tokens_.AddToken(
      {"T", {Pair("c", 1, KeyClass::Exchange), Pair("c", 2, KeyClass::Signature)}});
  const auto file = tokens_.WriteFile("c.cer", TokenDir::IssueCertificate(token.publicKeyInfo[0]));
  GOrdavik_Dlg& d = Open();

  d.m_containerList.SetCurSel(-1);
  {
    // Lives in its own block so that it is gone before Write sets up another answerer for the
    // question.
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
  // Keyboard focus can be set and checked only in an active window, and the test ends by checking
  // where the focus returned.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  Control<QLineEdit>(IDC_CERT_PATH)->setText(QString::fromStdString(file.string()));
  ASSERT_EQ(d.m_containerList.GetCurSel(), 0);
  auto* writeCert = Control<QAbstractButton>(IDC_WRITE_CERT);
  writeCert->setFocus();

  // All three start as true, the wrong outcome, so the checks fail if the watcher's callback never
  // runs instead of passing unnoticed.
  bool enabledInside = true;
  bool writeOffered = true, exitOffered = true;
  // Runs while the question is open, from inside the click below. It tries both presses there and
  // only records the results; they are checked after the click has returned.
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
  // The window state is checked from two sides, the Qt owner seen by the watcher and the dialog's
  // own IsWindowEnabled, while the box itself must remain enabled and usable.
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
  EXPECT_EQ(certs[0].id, Bytes{3});

  // Presses after the question land as usual again: Write Cert now asks
  // again (the container still has its signature pair free).
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  EXPECT_EQ(QApplication::focusWidget(), writeCert);
  ui::BoxAnswerer no(IDNO);
  EXPECT_TRUE(AccessiblePress(writeCert));
  // The press may take effect only after the call has returned, so the test waits up to five
  // seconds for the box instead of looking at once.
  EXPECT_TRUE(QTest::qWaitFor([&] { return no.Seen().appeared; }, 5000));
  EXPECT_EQ(no.All().size(), 1u);
  ExpectNothingHeld();
}

TEST_F(WriteTest, ProviderSelectionReturnsToThePreferredOne) {
  const BuiltToken token =
      tokens_.AddToken({"T", {Pair("c", 1, KeyClass::Exchange), Pair("d", 2, KeyClass::Exchange)}});
  const auto file = tokens_.WriteFile("c.cer", TokenDir::IssueCertificate(token.publicKeyInfo[0]));
  // Two names for the same library, written as name=path entries separated by semicolons, so both
  // providers show the same token. It must be set before Open, which builds the provider list.
  ScopedEnv env("ORDAVIK_PKCS11_MODULES",
                "other=" + ordavik::testkit::SoftHsmModulePath() +
                    ";Crypto-Pro=" + ordavik::testkit::SoftHsmModulePath());
  GOrdavik_Dlg& d = Open();
  ASSERT_EQ(Selected(d.m_providerList), QStringLiteral("Crypto-Pro"));
  ClickRow(IDC_PROVIDER_LIST, 0);
  ASSERT_EQ(Selected(d.m_providerList), QStringLiteral("other"));

  Write(QString::fromStdString(file.string()), ContainerName("T", "c"));
  EXPECT_EQ(Text(IDC_LAST_STATUS), QStringLiteral("OK"));
  EXPECT_EQ(Selected(d.m_providerList), QStringLiteral("Crypto-Pro"));
  // Read under the preferred provider although the write went through "other". The container "d"
  // was added so that something remains listed once "c" has its certificate.
  EXPECT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "d")});
}

TEST_F(WriteTest, LongPathIsOpenedWhole) {
  const BuiltToken token = tokens_.AddToken({"T", {Pair("c", 1, KeyClass::Exchange)}});
  // Adds directories of 40 characters until the path has at least 300, beyond the classic Windows
  // limit of 260, while each single name stays short enough for the file system. A base of 50
  // characters grows by 41 at a time and ends at 337.
  std::filesystem::path dir = tokens_.dir();
  while (dir.string().size() < 300) dir /= std::string(40, 'd');
  std::filesystem::create_directories(dir);
  const auto file = dir / "c.cer";
  const Bytes cert = TokenDir::IssueCertificate(token.publicKeyInfo[0]);
  // WriteFile puts the certificate into the token directory itself, so it is then copied to the
  // deep path; only that copy is given to the dialog.
  tokens_.WriteFile("c.cer", cert);
  std::filesystem::copy_file(tokens_.dir() / "c.cer", file);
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
  const Bytes bytes = {0x30, 0x03, 0x02, 0x01, 0x05};
  const auto file = tokens_.WriteFile("b.cer", bytes);
  const std::u16string path = file.u16string();

  BYTE* data = nullptr;
  DWORD size = 0;
  // On success the caller receives a block to be released with LocalFree. One live block and no
  // open file handle afterwards show that the name buffer and the file were already released
  // inside the call.
  ASSERT_TRUE(ReadCertFile(path.c_str(), d, &data, &size));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Bytes(data, data + size), bytes);
  EXPECT_EQ(ordavik::win32::LiveLocalBlocks(), 1u);
  EXPECT_EQ(ordavik::win32::LiveFileHandles(), 0u);
  LocalFree(data);
  ExpectStartState();

  // A block that cannot be had fails the load as a read; the name buffer is
  // the first allocation, the data block the second.
  data = nullptr;
  size = 0;
  // Makes the second allocation fail, so the path is still copied and the file opened before the
  // error. The call with 0 below switches the failure off again before the report is examined.
  ordavik::win32::FailLocalAllocAfter(2);
  EXPECT_FALSE(ReadCertFile(path.c_str(), d, &data, &size));
  ordavik::win32::FailLocalAllocAfter(0);
  // After a failure the caller gets no block and has nothing to free, and the file opened in the
  // meantime is closed.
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
  // The value is widened before the shift because 5 << 30 overflows an int. The result,
  // 5,368,709,120 bytes, needs more than 32 bits; its low half alone would read as 1 GiB.
  std::filesystem::resize_file(huge, std::uintmax_t{5} << 30);
  const QString path = QString::fromStdString(huge.string());
  GOrdavik_Dlg& d = Open();
  {
    ui::ChooserAnswerer chooser(path);
    Click(IDC_BROWSE);
    ASSERT_TRUE(chooser.Seen().appeared);
  }
  ASSERT_EQ(Text(IDC_CERT_PATH), path);
  ClickRow(IDC_CONTAINER_LIST, 0);

  {
    // Here only to prove that no box appears: the refusal is shown in the status area.
    ui::BoxAnswerer none(IDOK);
    Click(IDC_WRITE_CERT);
    EXPECT_FALSE(none.Seen().appeared);
  }
  ExpectFailure(
      QStringLiteral("ERROR - GetFileSize; Error code: 0xDF\nERROR Description: The file is "
                     "too large to be a certificate: a certificate is at most 1 MiB.\r\n"));
  EXPECT_TRUE(Certificates("T").empty());
  EXPECT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "c")});
  EXPECT_EQ(d.m_containerList.GetCurSel(), 0);

  // The language changes while the dialog is open and the second click must already report in
  // Russian, so it is looked up when the report is made. Path and selection are still in place
  // from the first attempt.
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
  // One byte is enough, since the chooser only hands over a path and the file's content is not
  // read here.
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
    // The choice has to reach both the dialog's member and the visible field. The second half of
    // the test pulls the two apart.
    EXPECT_EQ(Q(d.m_certPath), longChosen);
    EXPECT_EQ(Text(IDC_CERT_PATH), longChosen);
  }

  // Text typed since the last read is not offered; Cancel changes nothing.
  Control<QLineEdit>(IDC_CERT_PATH)->setText(QStringLiteral("/typed.cer"));
  ui::ChooserAnswerer cancel(QString::fromStdString(chosen.string()), true);
  Click(IDC_BROWSE);
  EXPECT_TRUE(cancel.Seen().appeared);
  // Offered from the stored path and reduced to its file name, although the field now shows
  // /typed.cer. Cancelling must leave both values as they are, different from each other.
  EXPECT_EQ(cancel.Seen().initialName, QStringLiteral("long.cer"));
  EXPECT_EQ(Q(d.m_certPath), longChosen);
  EXPECT_EQ(Text(IDC_CERT_PATH), QStringLiteral("/typed.cer"));
  ExpectStartState();
}

}  // namespace
}  // namespace ordavik::program_test
