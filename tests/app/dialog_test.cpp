// SPDX-License-Identifier: Apache-2.0
// The main dialog over real SoftHSM2 tokens: its start state in both languages,
// the provider and container lists, the status area's reports, closing keys,
// help and the minimised icon.
#include <QClipboard>
#include <QHelpEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolTip>

#include <cstdio>
#include <functional>
#include <map>

#include "app/status.h"
#include "platform/ui/pin_dialog.h"
#include "platform/win32/locale_name.h"
#include "res/resources_internal.h"
#include "testkit/faultmod.h"
#include "testkit/modules.h"
#include "tests/app/program_harness.h"

namespace ordavik::program_test {
namespace {

// Fixture for tests over a token folder of their own. GoogleTest builds a new fixture object for
// each test, so tokens added in one test are not in the next one's folder. Tokens and module
// settings have to be in place before Open(), because the dialog fills its lists as it starts.
class DialogTest : public ProgramTest {
 protected:
  TokenDir tokens_;
};

// Every language the program speaks has the dialog's template, its controls
// those of the default language's in the same order with a text wherever
// that one has one, and every string of the string table.
TEST(Resources, EveryLanguageHasEveryText) {
  // The first entry serves as the reference language; all others, and that one too, are compared
  // with it below.
  const auto languages = ordavik::win32::ProgramLanguages();
  // Finds the main dialog's template for one language by a linear search of the resource table. A
  // language without a template gives null, which the ASSERT_NE calls turn into a failure before
  // anything is dereferenced.
  const auto dialogOf = [](LANGID language) -> const AFX_DLGTEMPLATE* {
    for (std::size_t i = 0; i < kOrdavikDialogCount; ++i) {
      if (kOrdavikDialogs[i].id == IDD_MAIN && kOrdavikDialogs[i].language == language) {
        return kOrdavikDialogs[i].dialog;
      }
    }
    return nullptr;
  };
  // Collects one language's strings by identifier. An identifier that occurred twice would take
  // one place in the map, so the sizes compared later count distinct identifiers and not table
  // rows.
  const auto stringsOf = [](LANGID language) {
    std::map<UINT, std::u16string> strings;
    for (std::size_t i = 0; i < kOrdavikStringCount; ++i) {
      if (kOrdavikStrings[i].language == language) {
        strings[kOrdavikStrings[i].id] = kOrdavikStrings[i].text;
      }
    }
    return strings;
  };
  const AFX_DLGTEMPLATE* base = dialogOf(languages[0].id);
  ASSERT_NE(base, nullptr);
  const auto baseStrings = stringsOf(languages[0].id);
  // The count is fixed as a number because the comparisons below are only between languages: a
  // string dropped from all of them at once would pass those. Adding a string to the program means
  // raising it.
  EXPECT_EQ(baseStrings.size(), 9u);
  for (const ordavik::win32::ProgramLanguage& language : languages) {
    SCOPED_TRACE(language.tag);
    const AFX_DLGTEMPLATE* dialog = dialogOf(language.id);
    ASSERT_NE(dialog, nullptr);
    // Fatal on purpose: the loop runs to the reference's item count and indexes both templates, so
    // a shorter translation would be read past its end.
    ASSERT_EQ(dialog->itemCount, base->itemCount);
    for (std::size_t i = 0; i < base->itemCount; ++i) {
      EXPECT_EQ(dialog->items[i].id, base->items[i].id) << "control " << i;
      EXPECT_EQ(dialog->items[i].kind, base->items[i].kind) << "control " << i;
      // Only the presence of a text is compared, since the words themselves differ between
      // languages. A control left without text in the reference must be without it in the
      // translation too.
      EXPECT_EQ(dialog->items[i].text != nullptr, base->items[i].text != nullptr)
          << "control " << base->items[i].id;
    }
    const auto strings = stringsOf(language.id);
    for (const auto& [id, text] : baseStrings) {
      ASSERT_TRUE(strings.contains(id)) << "string " << id;
      EXPECT_FALSE(strings.at(id).empty()) << "string " << id;
    }
    // With every reference identifier found above, equal sizes mean that the two sets of
    // identifiers are the same, so a translation cannot carry an extra string either.
    EXPECT_EQ(strings.size(), baseStrings.size());
  }
}

// Pins the freshly opened dialog in English: window title, control texts, list rows, selection,
// icons and first focus. The token has one pair without a certificate, so exactly one container
// row is expected.
TEST_F(DialogTest, StartStateInEnglish) {
  // LANGUAGE, LC_ALL and LC_MESSAGES take precedence over LANG in the usual locale lookup. They
  // are cleared so that the LANG set here decides the language whatever the machine running the
  // test has set.
  ScopedEnv language("LANGUAGE", std::nullopt);
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  ScopedEnv lang("LANG", "en_US.UTF-8");
  tokens_.AddToken({"T", {Pair("k", 1, KeyClass::Exchange, false)}});
  GOrdavik_Dlg& d = Open();

  EXPECT_EQ(d.GetSafeQWidget()->windowTitle(), QStringLiteral("Ordavik"));
  EXPECT_TRUE(Text(IDC_TITLE).startsWith(QStringLiteral("Ordavik Graphic Utility v 1.0\n")));
  const std::pair<int, const char*> texts[] = {
      {IDC_REFRESH, "Refresh"},
      {IDC_PROVIDER_LABEL, "Select CSP:"},
      {IDC_CONTAINER_LABEL, "Select container:"},
      {IDC_CERT_LABEL, "Select certificate file:"},
      {IDC_BROWSE, "..."},
      {IDC_WRITE_CERT, "Write Cert"},
      {IDOK, "Exit"},
      {IDC_LAST_STATUS_LABEL, "Last Status:"},
      {IDC_STATUS_INFO_LABEL, "Status info:"},
      {IDC_CERT_PATH, ""},
      {IDC_STATUS_INFO, "Unknown"},
  };
  for (const auto& [id, text] : texts) {
    EXPECT_EQ(Text(id), QString::fromUtf8(text)) << "control " << id;
  }
  ExpectStartState();
  EXPECT_EQ(Rows(IDC_PROVIDER_LIST), QStringList{QStringLiteral("softhsm2")});
  EXPECT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "k")});
  EXPECT_EQ(d.m_containerList.GetCurSel(), 0);
  // Both the large icon (TRUE) and the small one (FALSE) are the same handle, which is also what
  // the dialog hands out for dragging. The check against null below keeps these equalities from
  // holding between null handles.
  EXPECT_EQ(d.GetIcon(TRUE), d.m_hIcon);
  EXPECT_EQ(d.GetIcon(FALSE), d.m_hIcon);
  EXPECT_NE(d.m_hIcon, nullptr);
  EXPECT_EQ(d.OnQueryDragIcon(), d.m_hIcon);

  // The focus goes to the first Tab stop once the window is active.
  d.GetSafeQWidget()->activateWindow();
  // Qt reports a focus widget only for the active window, so the focus check would fail at random
  // without this wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(d.GetSafeQWidget()));
  EXPECT_EQ(QApplication::focusWidget(), ui::ControlWidget(d, IDC_REFRESH));
}

// The Russian counterpart of the test above. It leaves out the language-neutral controls and adds
// an error report, because the report's frame is put together from the string table and not from
// the dialog template.
TEST_F(DialogTest, StartStateInRussian) {
  ScopedEnv language("LANGUAGE", std::nullopt);
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  ScopedEnv lang("LANG", "ru_RU.UTF-8");
  tokens_.AddToken({"T", {Pair("k", 1, KeyClass::Exchange, false)}});
  Open();

  EXPECT_TRUE(Text(IDC_TITLE).startsWith(QStringLiteral("Ordavik. Графическая утилита. v 1.0\n")));
  const std::pair<int, const char*> texts[] = {
      {IDC_REFRESH, "Обновить"},
      {IDC_PROVIDER_LABEL, "Выберите крипто-провайдер:"},
      {IDC_CONTAINER_LABEL, "Выберите ключевой контейнер:"},
      {IDC_CERT_LABEL, "Выберите файл сертификата:"},
      {IDC_WRITE_CERT, "Записать сертификат"},
      {IDOK, "Выход"},
      {IDC_LAST_STATUS_LABEL, "Результат операции:"},
      {IDC_STATUS_INFO_LABEL, "Информация:"},
  };
  for (const auto& [id, text] : texts) {
    EXPECT_EQ(Text(id), QString::fromUtf8(text)) << "control " << id;
  }

  // The report's words and frame come from the Russian table as well.
  ReportError(dlg(), u"CreateFile", ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Text(IDC_LAST_STATUS), QString::fromUtf8("Ошибка"));
  EXPECT_EQ(Text(IDC_STATUS_INFO), QString::fromUtf8("ОШИБКА - CreateFile; Код ошибки: 0x2\n") +
                                       QString::fromUtf8("Описание ОШИБКИ: ") +
                                       SystemText(ERROR_FILE_NOT_FOUND));
  // The success word is the same in both languages, so a Russian dialog also shows OK.
  ShowStatusOk(dlg());
  EXPECT_EQ(Text(IDC_LAST_STATUS), QStringLiteral("OK"));
}

// One registry and the provider expected to be selected in it. The cases vary letter case,
// position and near misses of the preferred name.
struct PreferredCase {
  const char* names;     // provider names, ';'-separated, each given the module
  const char* selected;  // the provider selected after every refill
};

// GoogleTest finds this overload by argument-dependent lookup and prints the provider names in its
// messages; without it the structure would be shown as raw bytes.
void PrintTo(const PreferredCase& c, std::ostream* out) { *out << c.names; }

// Adds the parameter to the dialog fixture, so each case runs as a test of its own with its own
// token folder.
class PreferredProviderTest : public DialogTest,
                              public ::testing::WithParamInterface<PreferredCase> {};

// The preferred provider is the first in list order whose name starts with "crypto-pro" in any
// letter case. For "a;crypto-pro x;CRYPTO-PRO y" two names match and row 1 wins. In "first;my
// Crypto-Pro" the word is not at the start, and "Crypto Pro" lacks the hyphen, so both fall back
// to row 0.
TEST_P(PreferredProviderTest, SelectsFirstCryptoProOrRowZero) {
  tokens_.AddToken({"T", {Pair("k", 1, KeyClass::Exchange, false)}});
  std::string modules;
  const QStringList names = QString::fromUtf8(GetParam().names).split(u';');
  for (const QString& name : names) {
    // Every name gets the same module, so the container list is the same whichever provider is
    // selected and only the choice by name is under test. The string ends in a separator, which
    // must not produce a row of its own.
    modules += name.toStdString() + "=" + ordavik::testkit::SoftHsmModulePath() + ";";
  }
  ScopedEnv env("ORDAVIK_PKCS11_MODULES", modules);
  GOrdavik_Dlg& d = Open();

  ASSERT_EQ(Rows(IDC_PROVIDER_LIST), names);
  EXPECT_EQ(Selected(d.m_providerList), QString::fromUtf8(GetParam().selected));
  EXPECT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "k")});
  for (int row = 0; row < names.size(); ++row) {
    // The item data of a row carries the provider's type, and it has to be right for every row,
    // not just for the selected one.
    EXPECT_EQ(d.m_providerList.GetItemData(row), PROV_RSA_FULL);
  }

  // Another provider chosen by the user, then Refresh: the preferred one again.
  const int other = names.indexOf(QString::fromUtf8(GetParam().selected)) == 0 ? 1 : 0;
  // The row clicked is one that is not preferred: row 1 when the preferred provider is in row 0,
  // otherwise row 0. Each case names at least two providers, so the row exists.
  ClickRow(IDC_PROVIDER_LIST, other);
  EXPECT_EQ(d.m_providerList.GetCurSel(), other);
  // Refresh fills the provider list again and picks the preferred name anew, so the user's own
  // choice does not survive it.
  Click(IDC_REFRESH);
  EXPECT_EQ(Selected(d.m_providerList), QString::fromUtf8(GetParam().selected));
  ExpectStartState();
}

INSTANTIATE_TEST_SUITE_P(Names, PreferredProviderTest,
                         ::testing::Values(PreferredCase{"a;crypto-pro x;CRYPTO-PRO y",
                                                         "crypto-pro x"},
                                           PreferredCase{"Crypto-Pro GOST;b", "Crypto-Pro GOST"},
                                           PreferredCase{"a;b;cRyPtO-pRo", "cRyPtO-pRo"},
                                           PreferredCase{"first;my Crypto-Pro", "first"},
                                           PreferredCase{"first;Crypto Pro", "first"}),
                         [](const auto& param) {
                           // GoogleTest accepts only letters, digits and underscores in a test
                           // name, and the names must differ. Two cases select "first", so the
                           // index tells them apart: Selects_first_3 and Selects_first_4.
                           return "Selects_" +
                                  QString::fromUtf8(param.param.selected)
                                      .replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]")),
                                               QStringLiteral("_"))
                                      .toStdString() +
                                  "_" + std::to_string(param.index);
                         });

// Seven pairs under five labels make five containers, because pairs with the same label share one.
// A container is listed if at least one of its pairs has no certificate: "exchange-taken" stays
// for its free signature pair, while "both-taken" and "signature-taken" drop out.
TEST_F(DialogTest, ListsOnlyContainersWithACertificateLessPair) {
  tokens_.AddToken({"T",
                    {Pair("exchange-free", 1, KeyClass::Exchange, false),
                     Pair("exchange-taken", 2, KeyClass::Exchange, true),
                     Pair("exchange-taken", 3, KeyClass::Signature, false),
                     Pair("both-taken", 4, KeyClass::Exchange, true),
                     Pair("both-taken", 5, KeyClass::Signature, true),
                     Pair("signature-free", 6, KeyClass::Signature, false),
                     Pair("signature-taken", 7, KeyClass::Signature, true)}});
  // A second token without pairs must neither add a row nor count as a failure.
  tokens_.AddToken({"Empty", {}});
  GOrdavik_Dlg& d = Open();

  EXPECT_EQ(Rows(IDC_CONTAINER_LIST),
            (QStringList{ContainerName("T", "exchange-free"), ContainerName("T", "exchange-taken"),
                         ContainerName("T", "signature-free")}));
  EXPECT_EQ(d.m_containerList.GetCurSel(), 0);
  ExpectStartState();
}

// The enumeration stops after 255 steps: containers past the 255th (in the
// crypt layer's order, by name) are never examined.
TEST_F(DialogTest, OnlyTheFirst255ContainersAreExamined) {
  // 260 containers are five more than the limit, so the rows show where the enumeration stops and
  // not where the token runs out.
  TokenLayout layout{"T", {}};
  for (int i = 0; i < 260; ++i) {
    char label[8];
    // Zero padding makes the order by name the same as the numeric order; with plain numbers "c10"
    // would sort before "c2" and the last row would be another one. Four characters and the
    // terminator fit the buffer of eight.
    std::snprintf(label, sizeof label, "c%03d", i);
    layout.pairs.push_back(Pair(label, static_cast<std::uint8_t>(i), KeyClass::Exchange, false));
    // The one-byte identifier passed to Pair wraps after 255, so containers 0 and 256 would share
    // it. Two bytes keep them apart: 0 becomes {0, 0} and 256 becomes {1, 0}.
    layout.pairs.back().id = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
  }
  tokens_.AddToken(layout);
  GOrdavik_Dlg& d = Open();

  const QStringList rows = Rows(IDC_CONTAINER_LIST);
  ASSERT_EQ(rows.size(), 255);
  EXPECT_EQ(rows.front(), ContainerName("T", "c000"));
  // Counting starts at c000, so the 255th container is c254; c255 to c259 are the ones left out.
  EXPECT_EQ(rows.back(), ContainerName("T", "c254"));
  EXPECT_EQ(d.m_containerList.GetCurSel(), 0);
  ExpectStartState();
}

// A token without containers is a normal result: the list has no selection (LB_ERR) and the status
// area stays as it was at the start.
TEST_F(DialogTest, NoPairsNoRowsNoSelectionNoReport) {
  tokens_.AddToken({"Empty", {}});
  GOrdavik_Dlg& d = Open();
  EXPECT_TRUE(Rows(IDC_CONTAINER_LIST).isEmpty());
  EXPECT_EQ(d.m_containerList.GetCurSel(), LB_ERR);
  ExpectStartState();
}

// Having no provider at all is no error either, unlike a registry that cannot be read, which the
// next test covers.
TEST_F(DialogTest, NoProviderLeavesBothListsEmptyAndTheStatusAlone) {
  ScopedEnv env("ORDAVIK_PKCS11_MODULES", "");
  GOrdavik_Dlg& d = Open();
  EXPECT_TRUE(Rows(IDC_PROVIDER_LIST).isEmpty());
  EXPECT_TRUE(Rows(IDC_CONTAINER_LIST).isEmpty());
  EXPECT_EQ(d.m_providerList.GetCurSel(), LB_ERR);
  ExpectStartState();
}

// A registry p11-kit refuses as a whole (here a line without a colon) lists
// no provider: the enumeration's failure is reported with the registry's own
// code, in both languages, and both lists stay empty.
TEST_F(DialogTest, RefusedRegistryIsReportedAndListsNothing) {
  tokens_.AddToken({"T", {Pair("k", 1, KeyClass::Exchange, false)}});
  ordavik::testkit::ModuleRegistry registry;
  // This entry is well formed and would work alone. It is here to show that one malformed entry
  // beside it takes the whole registry down.
  registry.Add("softhsm2", {"module: " + ordavik::testkit::SoftHsmModulePath()});
  registry.Add("broken", {"module: /nonexistent/libbroken.so", "a line without a colon"});
  // The dialog is opened anew in each round with the locale already set, so that its template, its
  // strings and the report are all taken in that language.
  for (const char* lang : {"en_US.UTF-8", "ru_RU.UTF-8"}) {
    SCOPED_TRACE(lang);
    ScopedEnv language("LANGUAGE", std::nullopt);
    ScopedEnv all("LC_ALL", std::nullopt);
    ScopedEnv messages("LC_MESSAGES", std::nullopt);
    ScopedEnv langEnv("LANG", lang);
    GOrdavik_Dlg& d = Open();
    EXPECT_TRUE(Rows(IDC_PROVIDER_LIST).isEmpty());
    EXPECT_TRUE(Rows(IDC_CONTAINER_LIST).isEmpty());
    EXPECT_EQ(d.m_providerList.GetCurSel(), LB_ERR);
    const QString report = Text(IDC_STATUS_INFO);
    // The code is written out as a number here, while the English branch builds the same report
    // from the constant. Together they pin the constant's value, so renumbering it fails the test.
    EXPECT_TRUE(report.contains(QStringLiteral("CryptEnumProviders; ")) &&
                report.contains(QStringLiteral("0xA0090201")))
        << report.toStdString();
    // EnglishReport builds the complete English text, so English is compared as a whole and
    // Russian by the status word and a phrase of the description.
    if (std::string(lang) == "en_US.UTF-8") {
      ExpectFailure(EnglishReport(QStringLiteral("CryptEnumProviders"), ORDAVIK_E_MODULE_REGISTRY));
      EXPECT_TRUE(
          report.contains(QStringLiteral("module registry (the p11-kit configuration) "
                                         "could not be read")))
          << report.toStdString();
    } else {
      EXPECT_EQ(Text(IDC_LAST_STATUS), QString::fromUtf8("Ошибка"));
      EXPECT_TRUE(report.contains(QString::fromUtf8("Не удалось прочитать реестр модулей")))
          << report.toStdString();
    }
  }
  // The dialog is closed and the crypt layer reset while the registry object still exists; its
  // destructor runs only when this test body ends.
  Close();
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
}

// A module that cannot start is listed; selecting it says why in the status
// area, and the other providers keep working.
TEST_F(DialogTest, ModuleThatCannotStartIsListedAndSaysWhyWhenSelected) {
  tokens_.AddToken({"T", {Pair("k", 1, KeyClass::Exchange, false)}});
  ScopedEnv modules("ORDAVIK_PKCS11_MODULES",
                    "broken=" + ordavik::testkit::FaultModulePath() +
                        ";softhsm2=" + ordavik::testkit::SoftHsmModulePath());
  // The plan names the call, which occurrence of it fails and the value it returns. It has to be
  // in the environment before Open(), because opening the dialog already starts the module of the
  // selected row.
  ScopedEnv fault("ORDAVIK_FAULT_PLAN", "C_Initialize:1:0x30" /* CKR_DEVICE_ERROR */);
  for (const char* lang : {"en_US.UTF-8", "ru_RU.UTF-8"}) {
    SCOPED_TRACE(lang);
    ScopedEnv language("LANGUAGE", std::nullopt);
    ScopedEnv all("LC_ALL", std::nullopt);
    ScopedEnv messages("LC_MESSAGES", std::nullopt);
    ScopedEnv langEnv("LANG", lang);
    GOrdavik_Dlg& d = Open();

    // Row 0 is selected at start, so the failure shows straight away.
    ASSERT_EQ(Rows(IDC_PROVIDER_LIST), (QStringList{"broken", "softhsm2"}));
    EXPECT_EQ(Selected(d.m_providerList), QStringLiteral("broken"));
    EXPECT_TRUE(Rows(IDC_CONTAINER_LIST).isEmpty());
    const QString report = Text(IDC_STATUS_INFO);
    EXPECT_TRUE(report.contains(QStringLiteral("CryptAcquireContext"))) << report.toStdString();
    // The number and the name of the module's own error must both be in the report, whatever the
    // language. The English comparison below ties the number to its constant.
    EXPECT_TRUE(report.contains(QStringLiteral("0xA0090102"))) << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("CKR_DEVICE_ERROR"))) << report.toStdString();
    EXPECT_TRUE(report.contains(std::string(lang) == "en_US.UTF-8"
                                    ? QStringLiteral("module could not be started")
                                    : QString::fromUtf8("Не удалось запустить модуль")))
        << report.toStdString();
    if (std::string(lang) == "en_US.UTF-8") {
      ExpectFailure(
          EnglishReport(QStringLiteral("CryptAcquireContext"), ORDAVIK_E_START_DEVICE_ERROR));
    }

    // Moving to the working provider and back shows that the rows follow the selection and that
    // the failed provider gives the same report the second time.
    ClickRow(IDC_PROVIDER_LIST, 1);
    EXPECT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("T", "k")});
    ClickRow(IDC_PROVIDER_LIST, 0);
    EXPECT_TRUE(Rows(IDC_CONTAINER_LIST).isEmpty());
    EXPECT_EQ(Text(IDC_STATUS_INFO), report);
  }
}

// A token deleted while the program runs: Refresh lists the other token's
// containers and says that a token failed (SoftHSM2 answers the deleted
// token's reads with CKR_GENERAL_ERROR, which names no cause).
TEST_F(DialogTest, DeletedTokenIsSaidAndTheOtherTokensContainersStay) {
  tokens_.AddToken({"A", {Pair("a", 1, KeyClass::Exchange, false)}});
  tokens_.AddToken({"B", {Pair("b", 1, KeyClass::Exchange, false)}});
  Open();
  QStringList rows = Rows(IDC_CONTAINER_LIST);
  // Which token comes first is not fixed, so the rows are sorted before they are compared.
  rows.sort();
  ASSERT_EQ(rows, (QStringList{ContainerName("A", "a"), ContainerName("B", "b")}));

  // The token is removed by a separate process, so the module loaded here is not told of it and
  // finds out only when it next reads the token.
  const auto [status, output] =
      ordavik::testkit::RunProgram({"softhsm2-util", "--delete-token", "--token", "A"});
  ASSERT_EQ(status, 0) << output;
  // The failure must not empty the list: the rows of the remaining token and the report are
  // expected together.
  Click(IDC_REFRESH);
  EXPECT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{ContainerName("B", "b")});
  ExpectFailure(EnglishReport(QStringLiteral("CryptGetProvParam"), NTE_FAIL));
}

// The same kind of fixture with the fault module as the token folder's module. Tests can make
// single PKCS#11 calls fail or change what the token says of itself through FaultControl, while
// the provider is still listed as softhsm2.
class FaultDialogTest : public ProgramTest {
 protected:
  TokenDir tokens_{TokenDir::Module::FaultModule};
};

TEST_F(FaultDialogTest, WriteProtectedTokenListsNothingAndReportsNothing) {
  tokens_.AddToken({"T", {Pair("k", 1, KeyClass::Exchange, false)}});
  Open();
  // The row has to be there first; otherwise an empty list after Refresh would prove nothing about
  // the flag.
  ASSERT_EQ(Rows(IDC_CONTAINER_LIST).size(), 1);
  FaultControl fault;
  fault.TokenFlags(kCkfWriteProtected, 0);
  Click(IDC_REFRESH);
  EXPECT_TRUE(Rows(IDC_CONTAINER_LIST).isEmpty());
  ExpectStartState();
  // Fault settings outlast the FaultControl object that made them, so they are cleared by hand
  // before the next test.
  fault.Reset();
}

// Two entries of one name are two providers, each opening its own module:
// SoftHSM2 itself, and the pass-through module showing the token as
// write-protected, so that it lists no container.
TEST_F(FaultDialogTest, SameNamedEntriesOpenTheirOwnModules) {
  tokens_.AddToken({"T", {Pair("k", 1, KeyClass::Exchange, false)}});
  // Both entries are named "tok", and the second is shown as "tok (2)". Only the second goes
  // through the fault module, so the write-protected flag set below touches its view of the token
  // and not the first one's.
  ScopedEnv modules("ORDAVIK_PKCS11_MODULES", "tok=" + ordavik::testkit::SoftHsmModulePath() +
                                                  ";tok=" + ordavik::testkit::FaultModulePath());
  GOrdavik_Dlg& d = Open();
  FaultControl fault;
  fault.TokenFlags(kCkfWriteProtected, 0);

  ASSERT_EQ(Rows(IDC_PROVIDER_LIST), (QStringList{"tok", "tok (2)"}));
  // The order goes to the second provider, back to the first and to the second again, so each is
  // opened after the other. A module looked up by the plain name would show the wrong rows in one
  // of the rounds.
  for (const int row : {1, 0, 1}) {
    ClickRow(IDC_PROVIDER_LIST, row);
    EXPECT_EQ(Selected(d.m_providerList),
              row == 0 ? QStringLiteral("tok") : QStringLiteral("tok (2)"));
    EXPECT_EQ(Rows(IDC_CONTAINER_LIST),
              row == 0 ? QStringList{ContainerName("T", "k")} : QStringList{});
  }
  ExpectStartState();
  fault.Reset();
}

// When the slots cannot be listed there is no token to fall back on, so the container list is
// empty. The provider list does not depend on that call and stays, and the module's general error
// reaches the user as NTE_FAIL.
TEST_F(FaultDialogTest, FailedEnumerationIsReportedAndEmptiesTheContainerList) {
  tokens_.AddToken({"T", {Pair("k", 1, KeyClass::Exchange, false)}});
  Open();
  FaultControl fault;
  fault.FailCall("C_GetSlotList", 1, kCkrGeneralError);
  Click(IDC_REFRESH);
  fault.Reset();
  EXPECT_EQ(Rows(IDC_PROVIDER_LIST), QStringList{QStringLiteral("softhsm2")});
  EXPECT_TRUE(Rows(IDC_CONTAINER_LIST).isEmpty());
  ExpectFailure(EnglishReport(QStringLiteral("CryptGetProvParam"), NTE_FAIL));
}

// A Refresh reads each object of the token once, in the snapshot: the
// probes of its containers are answered from what the snapshot read, so a
// token that fails every read after those still lists all three rows, with
// nothing to report. (A probe that fails is the keystore seam test's.)
TEST_F(FaultDialogTest, ProbesOfARefreshAskTheTokenNothingMore) {
  tokens_.AddToken(
      {"T",
       {Pair("c1", 1, KeyClass::Exchange, false), Pair("c2", 2, KeyClass::Exchange, false),
        Pair("c3", 3, KeyClass::Exchange, true)}});
  GOrdavik_Dlg& d = Open();
  const QStringList rows{ContainerName("T", "c1"), ContainerName("T", "c2")};
  ASSERT_EQ(Rows(IDC_CONTAINER_LIST), rows);

  // Three public keys and one certificate are visible without a login.
  FaultControl fault;
  // Starts the counting at zero, so the reads made while the dialog opened do not count towards
  // the Refresh.
  fault.Reset();
  // The first four reads succeed and the fifth and all later ones fail. The four are three public
  // keys and one certificate, so a single further read by a probe would both fail and raise the
  // count.
  fault.FailCall("C_GetAttributeValue", 5, kCkrDeviceRemoved, true);
  Click(IDC_REFRESH);
  // The count is taken before Reset(), which starts the counting again.
  const unsigned long reads = fault.CallCount("C_GetAttributeValue");
  fault.Reset();

  EXPECT_EQ(reads, 4u);
  // The pair "c3" has a certificate and is therefore not among the rows, although its objects were
  // read as well.
  EXPECT_EQ(Rows(IDC_CONTAINER_LIST), rows);
  EXPECT_EQ(d.m_containerList.GetCurSel(), 0);
  ExpectStartState();
}

// A token whose reads fail is left out and said: the other token's containers
// are listed and the status area reports the enumeration's failure with the
// failed token's code, in the user's language. Once the token reads again, a
// Refresh lists both tokens again (the report stays, as after any failure) and
// a fresh start is back in the start state.
TEST_F(FaultDialogTest, FailingTokenIsReportedAndTheOtherTokensContainersStay) {
  tokens_.AddToken({"A", {Pair("a", 1, KeyClass::Exchange, false)}});
  tokens_.AddToken({"B", {Pair("b", 1, KeyClass::Exchange, false)}});
  const QStringList both{ContainerName("A", "a"), ContainerName("B", "b")};
  struct Language {
    const char* lang;
    const char* failWord;
    QString report;     // the frame of the report, %1 the message table's text
    const char* words;  // what that text says, in that language
  };
  // The frames spell out 0x45D, the value of ERROR_IO_DEVICE, so the device error of the token
  // must arrive as exactly that system code in both languages.
  const Language languages[] = {
      {"en_US.UTF-8", "FAIL",
       QStringLiteral("ERROR - CryptGetProvParam; Error code: 0x45D\nERROR Description: %1"),
       "device error"},
      {"ru_RU.UTF-8", "Ошибка",
       QString::fromUtf8("ОШИБКА - CryptGetProvParam; Код ошибки: 0x45D\nОписание ОШИБКИ: %1"),
       "ошибке устройства"},
  };
  for (const Language& l : languages) {
    SCOPED_TRACE(l.lang);
    ScopedEnv language("LANGUAGE", std::nullopt);
    ScopedEnv all("LC_ALL", std::nullopt);
    ScopedEnv messages("LC_MESSAGES", std::nullopt);
    ScopedEnv langEnv("LANG", l.lang);
    GOrdavik_Dlg& d = Open();
    QStringList rows = Rows(IDC_CONTAINER_LIST);
    rows.sort();
    ASSERT_EQ(rows, both);
    ExpectStartState();

    // The token read first (slot order) is the one whose session fails.
    HCRYPTPROV prov = 0;
    // Asks the provider directly which token it reads first, since the slot order differs between
    // runs. The verify-only context needs no key container to be named.
    ASSERT_TRUE(
        CryptAcquireContextW(&prov, nullptr, u"softhsm2", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    BYTE name[520] = {};
    DWORD bytes = sizeof name;
    // CRYPT_FIRST starts the enumeration, so the name returned belongs to the first token read.
    // The size goes in as the buffer's capacity, and the name comes back as a terminated string.
    ASSERT_TRUE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, name, &bytes, CRYPT_FIRST));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    const QString firstRead = QString::fromUtf8(reinterpret_cast<const char*>(name));
    // The first session to be opened will fail, so the container expected to remain is the one
    // that was not returned first.
    const QString healthy = firstRead == both[0] ? both[1] : both[0];

    FaultControl fault;
    // Clears the call counts, so that "the first C_OpenSession" below means the first one of the
    // Refresh and not one made by the query above.
    fault.Reset();
    fault.FailCall("C_OpenSession", 1, kCkrDeviceError);
    Click(IDC_REFRESH);
    fault.Reset();
    EXPECT_EQ(Rows(IDC_CONTAINER_LIST), QStringList{healthy});
    EXPECT_EQ(d.m_containerList.GetCurSel(), 0);
    EXPECT_EQ(Text(IDC_LAST_STATUS), QString::fromUtf8(l.failWord));
    EXPECT_EQ(d.m_statusColor, 0x000000FFu);
    EXPECT_TRUE(Shown(IDC_STATUS_INFO));
    const QString text = SystemText(ERROR_IO_DEVICE);
    // Checks the words of the system text before it is used to build the expected report. Without
    // this, a description in the wrong language would appear on both sides of the comparison and
    // pass.
    EXPECT_TRUE(text.contains(QString::fromUtf8(l.words))) << text.toStdString();
    EXPECT_EQ(Text(IDC_STATUS_INFO), l.report.arg(text));

    const QString report = Text(IDC_STATUS_INFO);
    // The fault is gone, so both tokens are listed again, but a Refresh that succeeds does not
    // clear an earlier report.
    Click(IDC_REFRESH);
    rows = Rows(IDC_CONTAINER_LIST);
    rows.sort();
    EXPECT_EQ(rows, both);
    EXPECT_EQ(Text(IDC_STATUS_INFO), report);
    // Only a new dialog starts with a clean status area. From here on the checks go through the
    // helpers and no longer through `d`.
    Open();
    rows = Rows(IDC_CONTAINER_LIST);
    rows.sort();
    EXPECT_EQ(rows, both);
    ExpectStartState();
  }
}

TEST_F(DialogTest, ReportTextsAndStateChanges) {
  tokens_.AddToken({"T", {Pair("k", 1, KeyClass::Exchange, false)}});
  GOrdavik_Dlg& d = Open();

  // The code is shown in upper-case hexadecimal without leading zeros: NTE_NO_KEY gives 8009000D,
  // ERROR_MORE_DATA gives EA, and zero gives a single 0.
  const std::pair<DWORD, const char*> codes[] = {
      {NTE_NO_KEY, "8009000D"}, {ERROR_MORE_DATA, "EA"}, {0, "0"}, {ERROR_FILE_NOT_FOUND, "2"}};
  for (const auto& [code, hex] : codes) {
    ReportError(d, u"CryptGetUserKey", code);
    ExpectFailure(QStringLiteral("ERROR - CryptGetUserKey; Error code: 0x") + hex + u'\n' +
                  QStringLiteral("ERROR Description: ") + SystemText(code));
    ExpectNothingHeld();
  }
  EXPECT_EQ(Text(IDC_STATUS_INFO),
            QStringLiteral("ERROR - CryptGetUserKey; Error code: 0x2\nERROR Description: ") +
                SystemText(ERROR_FILE_NOT_FOUND));

  // Success after a failure: green OK, the description hidden but kept.
  const CString kept = d.m_statusInfo;
  ShowStatusOk(d);
  EXPECT_EQ(Text(IDC_LAST_STATUS), QStringLiteral("OK"));
  // Colours are COLORREF values with red in the lowest byte, so 0x0000FF00 is pure green and the
  // failure colour 0x000000FF pure red.
  EXPECT_EQ(d.m_statusColor, 0x0000FF00u);
  EXPECT_FALSE(Shown(IDC_STATUS_INFO_LABEL));
  EXPECT_FALSE(Shown(IDC_STATUS_INFO));
  EXPECT_EQ(d.m_statusInfo, kept);

  ReportError(d, u"CreateFile", ERROR_PATH_NOT_FOUND);
  ExpectFailure(EnglishReport(QStringLiteral("CreateFile"), ERROR_PATH_NOT_FOUND));
}

// A description that does not fit its template rectangle shows the lines that
// fit, cut with an ellipsis; its whole text (without the system text's final
// CR LF) is the tooltip, the accessible name and what Copy takes. An uncut
// text has no tooltip, and no text is read out twice.
TEST_F(DialogTest, CutDescriptionEndsInAnEllipsisAndStaysWhole) {
  // One text and whether it is expected to be too long for the label. The cut depends on the
  // wording, so language and operation are part of the case.
  struct Case {
    const char* lang;
    const char16_t* operation;
    DWORD code;  // 0: ShowStatusFail with a short text instead
    bool cut;
  };
  // The CreateFile failure appears twice with the same code: its Russian report is too long for
  // the rectangle and its English one fits. The last case has no system text at all.
  const Case cases[] = {
      {.lang = "en_US.UTF-8",
       .operation = u"CryptImportPublicKeyInfo",
       .code = NTE_BAD_PUBLIC_KEY,
       .cut = true},
      {.lang = "ru_RU.UTF-8",
       .operation = u"CreateFile",
       .code = ERROR_FILE_NOT_FOUND,
       .cut = true},
      {.lang = "en_US.UTF-8",
       .operation = u"CreateFile",
       .code = ERROR_FILE_NOT_FOUND,
       .cut = false},
      {.lang = "en_US.UTF-8", .operation = u"Short.", .code = 0, .cut = false},
  };
  ScopedEnv language("LANGUAGE", std::nullopt);
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  tokens_.AddToken({"T", {Pair("k", 1, KeyClass::Exchange, false)}});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lang << " " << ordavik::win32::DescribeCode(c.code));
    ScopedEnv lang("LANG", c.lang);
    GOrdavik_Dlg& d = Open();
    if (c.code != 0) {
      ReportError(d, c.operation, c.code);
    } else {
      ShowStatusFail(d, c.operation);
    }
    auto* label = Control<QLabel>(IDC_STATUS_INFO);
    ASSERT_NE(label, nullptr);
    ASSERT_TRUE(label->isVisible());
    QString whole = Text(IDC_STATUS_INFO);
    // System texts end in CR LF and the plain text passed to ShowStatusFail does not, so the
    // dialog's stored text must keep that ending exactly when a code was reported.
    EXPECT_EQ(whole.endsWith(QStringLiteral("\r\n")), c.code != 0);
    // Brings the stored text into the form the user should meet: single line feeds and none at the
    // end. The tooltip, the accessible name and the clipboard are compared with this form.
    whole.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    while (whole.endsWith(u'\n')) whole.chop(1);

    const QString shown = label->text();
    EXPECT_FALSE(shown.endsWith(u'\n') || shown.endsWith(u'\r')) << shown.toStdString();
    EXPECT_EQ(shown.endsWith(QChar(0x2026)), c.cut) << shown.toStdString();
    EXPECT_EQ(shown == whole, !c.cut) << shown.toStdString();
    if (c.cut) {
      // Without its last character, the ellipsis, the shown text must be an unchanged beginning of
      // the whole one.
      EXPECT_TRUE(whole.startsWith(shown.chopped(1))) << shown.toStdString();
    }
    // What is shown, ellipsis included, fits the template's rectangle.
    const QRect need = label->fontMetrics().boundingRect(
        QRect(QPoint(0, 0), label->contentsRect().size()), Qt::TextWordWrap | Qt::AlignTop, shown);
    // The text is measured with the label's own font and wrapped at its inner width, so a height
    // above the label's would mean that a line is cut off at the bottom.
    EXPECT_LE(need.height(), label->contentsRect().height()) << shown.toStdString();

    // A tooltip from the previous round may still be up, because Qt hides it with a delay. Without
    // the wait, the check below could take the old one for a new one.
    QToolTip::hideText();
    ASSERT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }));
    // A synthetic hover in place of the mouse. The event is handled before sendEvent returns, so
    // the tooltip can be checked straight away.
    QHelpEvent hover(QEvent::ToolTip, QPoint(2, 2), label->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(label, &hover);
    EXPECT_EQ(QToolTip::isVisible(), c.cut);
    if (c.cut) {
      EXPECT_EQ(QToolTip::text(), whole);
    }

    for (const int id : {IDC_STATUS_INFO, IDC_LAST_STATUS}) {
      QAccessibleInterface* accessible =
          QAccessible::queryAccessibleInterface(ui::ControlWidget(d, id));
      ASSERT_NE(accessible, nullptr);
      EXPECT_EQ(accessible->text(QAccessible::Name), id == IDC_LAST_STATUS ? Text(id) : whole);
      // Qt offers a widget's tooltip as its accessible description when none is set. For a cut
      // text that would repeat the name, so the description has to be empty.
      EXPECT_EQ(accessible->text(QAccessible::Description), QString()) << "control " << id;
    }

    // A selection into the ellipsis copies the whole rest; one short of it,
    // what it covers.
    const std::pair<int, QString> selections[] = {
        {static_cast<int>(shown.size()), whole},
        {5, whole.left(5)},
    };
    // The first selection covers all that is shown, the ellipsis included, and must copy the whole
    // text. The second stops after five characters, for example "ERROR", and copies just those.
    for (const auto& [length, copied] : selections) {
      // Emptied first, so that a Copy that does nothing cannot pass on the text of the round
      // before.
      QGuiApplication::clipboard()->clear();
      label->setSelection(0, length);
      QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
      EXPECT_EQ(QGuiApplication::clipboard()->text(), copied) << length;
    }
  }
  QToolTip::hideText();
}

TEST_F(DialogTest, OnlyTheResultWordTakesTheStatusColour) {
  tokens_.AddToken({"T", {Pair("k", 1, KeyClass::Exchange, false)}});
  GOrdavik_Dlg& d = Open();
  ReportError(d, u"CreateFile", ERROR_FILE_NOT_FOUND);

  const int ids[] = {IDC_LAST_STATUS, IDC_LAST_STATUS_LABEL, IDC_STATUS_INFO, IDC_STATUS_INFO_LABEL,
                     IDC_CERT_PATH,   IDC_PROVIDER_LIST,     IDC_TITLE};
  for (const int id : ids) {
    // A new device context for each control, so that a colour set for one of them is not taken for
    // a colour set for the next.
    CDC dc;
    d.OnCtlColor(&dc, d.GetDlgItem(id), CTLCOLOR_STATIC);
    EXPECT_EQ(dc.TextColorWasSet(), id == IDC_LAST_STATUS) << "control " << id;
    if (id == IDC_LAST_STATUS) {
      EXPECT_EQ(dc.GetTextColor(), 0x000000FFu);
    }
  }
  CDC dialogDc;
  // The dialog's own background request gets a brush but no text colour.
  EXPECT_NE(d.OnCtlColor(&dialogDc, &d, CTLCOLOR_DLG), nullptr);
  EXPECT_FALSE(dialogDc.TextColorWasSet());

  // On screen the word is drawn in red.
  const QImage image = ui::RenderWindow(d);
  const QWidget* word = ui::ControlWidget(d, IDC_LAST_STATUS);
  // The label's rectangle in the window's coordinates, since the picture is of the whole window.
  const QRect area(word->mapTo(d.GetSafeQWidget(), QPoint(0, 0)), word->size());
  bool red = false;
  for (int y = area.top(); y <= area.bottom() && !red; ++y) {
    for (int x = area.left(); x <= area.right() && !red; ++x) {
      // The picture can have more pixels than the window has units on a scaled screen, so the
      // position is converted: in a window 400 wide with a picture 800 wide, x = 10 reads column
      // 20. Multiplying before dividing keeps the integer result exact enough.
      const QColor c = image.pixelColor(x * image.width() / d.GetSafeQWidget()->width(),
                                        y * image.height() / d.GetSafeQWidget()->height());
      // The limits are loose because smoothing blends the letters' edges with the background; one
      // clearly red pixel is enough.
      red = c.red() > 180 && c.green() < 90 && c.blue() < 90;
    }
  }
  EXPECT_TRUE(red);
}

// Follows the text between the path field and m_certPath. Changing the provider copies the field
// into the member, while a status change and Refresh write the member back over the field.
TEST_F(DialogTest, PathFieldIsRewrittenOnStatusChangesAndKeptOnProviderChange) {
  tokens_.AddToken({"T", {Pair("k", 1, KeyClass::Exchange, false)}});
  std::string modules =
      "a=" + ordavik::testkit::SoftHsmModulePath() + ";b=" + ordavik::testkit::SoftHsmModulePath();
  // Two providers are needed so that there is a second row to change to; both use the same module.
  ScopedEnv env("ORDAVIK_PKCS11_MODULES", modules);
  GOrdavik_Dlg& d = Open();
  auto* path = Control<QLineEdit>(IDC_CERT_PATH);

  path->setText(QStringLiteral("/typed/one.cer"));
  ClickRow(IDC_PROVIDER_LIST, 1);
  EXPECT_EQ(path->text(), QStringLiteral("/typed/one.cer"));
  // From here the member holds "one.cer". None of the later steps stores the field again, so each
  // of them brings this text back over what was typed since.
  EXPECT_EQ(Q(d.m_certPath), QStringLiteral("/typed/one.cer"));

  path->setText(QStringLiteral("/typed/two.cer"));
  ReportError(d, u"CreateFile", ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(path->text(), QStringLiteral("/typed/one.cer"));

  path->setText(QStringLiteral("/typed/three.cer"));
  ShowStatusOk(d);
  EXPECT_EQ(path->text(), QStringLiteral("/typed/one.cer"));

  path->setText(QStringLiteral("/typed/four.cer"));
  // Refresh rewrites the field even when it has nothing to report, so "four.cer" is lost like the
  // two before it.
  Click(IDC_REFRESH);
  EXPECT_EQ(path->text(), QStringLiteral("/typed/one.cer"));
}

// One way of ending the dialog. `pathTaken` says whether the typed path reaches m_certPath, which
// happens with Exit and not with any way that ends in IDCANCEL.
struct CloseCase {
  const char* name;
  std::function<void(GOrdavik_Dlg&)> act;
  INT_PTR result;
  bool pathTaken;
};

TEST_F(DialogTest, ExitEscAndCloseEndTheDialog) {
  tokens_.AddToken({"T", {Pair("k", 1, KeyClass::Exchange, false)}});
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
  const CloseCase cases[] = {
      {.name = "Exit",
       .act =
           [](GOrdavik_Dlg& d) {
             qobject_cast<QAbstractButton*>(ui::ControlWidget(d, IDOK))->click();
           },
       .result = IDOK,
       .pathTaken = true},
      {.name = "Esc",
       .act = [](GOrdavik_Dlg& d) { QTest::keyClick(d.GetSafeQWidget(), Qt::Key_Escape); },
       .result = IDCANCEL,
       .pathTaken = false},
      {.name = "the system menu's Close",
       .act = [](GOrdavik_Dlg& d) { d.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0); },
       .result = IDCANCEL,
       .pathTaken = false},
      // Where no window manager takes the key (weston, sway), it reaches the
      // dialog, on whichever control has the focus.
      {.name = "Alt+F4 on the dialog",
       .act =
           [](GOrdavik_Dlg& d) {
             QTest::keyClick(d.GetSafeQWidget(), Qt::Key_F4, Qt::AltModifier);
           },
       .result = IDCANCEL,
       .pathTaken = false},
      {.name = "Alt+F4 in the path field",
       .act =
           [](GOrdavik_Dlg& d) {
             QTest::keyClick(ui::ControlWidget(d, IDC_CERT_PATH), Qt::Key_F4, Qt::AltModifier);
           },
       .result = IDCANCEL,
       .pathTaken = false},
      {.name = "window close",
       .act = [](GOrdavik_Dlg& d) { d.GetSafeQWidget()->close(); },
       .result = IDCANCEL,
       .pathTaken = false},
  };
  for (const auto& c : cases) {
    // A dialog that has ended is not used again; each case builds its own and registers it as the
    // program's main window while it runs.
    GOrdavik_Dlg d;
    theApp.m_pMainWnd = &d;
    bool stillOpen = true;
    const INT_PTR result = ui::RunModal(d, [&] {
      // The field is filled in every case, so an empty member afterwards means that the text was
      // not taken and not that there was none.
      qobject_cast<QLineEdit*>(ui::ControlWidget(d, IDC_CERT_PATH))
          ->setText(QStringLiteral("/typed.cer"));
      c.act(d);
      // The widget may be gone altogether once the dialog has ended, so the pointer is tested for
      // null before visibility is asked. A timeout leaves the flag true and names the case that
      // did not close.
      stillOpen = !QTest::qWaitFor(
          [&] { return d.GetSafeQWidget() == nullptr || !d.GetSafeQWidget()->isVisible(); });
    });
    // Cleared before `d` goes out of scope at the end of the round, as the pointer would otherwise
    // refer to a destroyed dialog.
    theApp.m_pMainWnd = nullptr;
    EXPECT_FALSE(stillOpen) << c.name;
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(Q(d.m_certPath), c.pathTaken ? QStringLiteral("/typed.cer") : QString()) << c.name;
    ExpectNothingHeld();
  }
}

TEST_F(DialogTest, EnterPressesTheFocusedButtonOrWriteCert) {
  // No container is listed, so Write Cert shows its warning box.
  tokens_.AddToken({"Empty", {}});
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
  struct EnterCase {
    int focus;
    bool warningBox;
    INT_PTR result;
  };
  // The path field and the two lists are no buttons, so Enter goes to Write Cert, which warns that
  // no container is selected. On Exit, Enter presses that button and closes the dialog with IDOK
  // and no box; the IDCANCEL of the others shows that Exit was not pressed.
  const EnterCase cases[] = {{IDC_CERT_PATH, true, IDCANCEL},
                             {IDC_PROVIDER_LIST, true, IDCANCEL},
                             {IDC_CONTAINER_LIST, true, IDCANCEL},
                             {IDOK, false, IDOK}};
  for (const auto& c : cases) {
    GOrdavik_Dlg d;
    theApp.m_pMainWnd = &d;
    ui::BoxSeen seen;
    const INT_PTR result = ui::RunModal(d, [&] {
      QWidget* target = ui::ControlWidget(d, c.focus);
      target->setFocus();
      // The answerer has to exist before the key is pressed, because the box is modal and needs
      // somebody to close it.
      ui::BoxAnswerer answer(IDOK);
      QTest::keyClick(target, Qt::Key_Return);
      // Enter ends in one of two ways: the warning box, or the dialog closed.
      EXPECT_TRUE(QTest::qWaitFor([&] {
        return answer.Seen().appeared || d.GetSafeQWidget() == nullptr ||
               !d.GetSafeQWidget()->isVisible();
      }));
      // Copied out because the answerer is destroyed at the end of this function, while the checks
      // come after the dialog has ended.
      seen = answer.Seen();
    });
    theApp.m_pMainWnd = nullptr;
    EXPECT_EQ(seen.appeared, c.warningBox) << "focus " << c.focus;
    if (c.warningBox) {
      EXPECT_EQ(seen.text,
                QStringLiteral("Warning: You must select container to import certificate in."));
    }
    EXPECT_EQ(result, c.result) << "focus " << c.focus;
    ExpectNothingHeld();
  }
}

TEST_F(DialogTest, F1ShowsTheHelpFailureBox) {
  tokens_.AddToken({"T", {Pair("k", 1, KeyClass::Exchange, false)}});
  GOrdavik_Dlg& d = Open();
  // A path whose last part differs from the program's usual name: the box's caption must be that
  // last part alone, not the path and not a fixed word.
  ui::SetProgramName(QStringLiteral("/opt/tools/renamed-ordavik"));
  ui::BoxAnswerer answer(IDOK);
  QTest::keyClick(d.GetSafeQWidget(), Qt::Key_F1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return answer.Seen().appeared; }));
  EXPECT_EQ(answer.Seen().text, QStringLiteral("Failed to launch help."));
  EXPECT_EQ(answer.Seen().caption, QStringLiteral("renamed-ordavik"));
  // The name is not a scoped setting and would stay in force for later tests, so it is put back by
  // hand. A failed check above does not skip this line, since EXPECT does not leave the test.
  ui::SetProgramName(QString());
  EXPECT_TRUE(d.GetSafeQWidget()->isVisible());
}

// The path field through the accessibility interface, while nothing is open
// over the dialog: it reads the text as shown and takes a screen reader's or
// voice control's edits, as Qt's own interface does.
TEST_F(DialogTest, ThePathTakesAccessibilityEditsWhileTheDialogIsEnabled) {
  Open();
  QLineEdit* path = Control<QLineEdit>(IDC_CERT_PATH);
  path->setText(QStringLiteral("/tmp/a.cer"));
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(path);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::EditableText);
  EXPECT_EQ(accessible->text(QAccessible::Value), QStringLiteral("/tmp/a.cer"));
  ASSERT_NE(accessible->textInterface(), nullptr);
  // "/tmp/a.cer" has ten characters, five for the folder and five for the file name, so the range
  // from 5 to 10 is "a.cer". The end position is not included.
  EXPECT_EQ(accessible->textInterface()->characterCount(), 10);
  EXPECT_EQ(accessible->textInterface()->text(5, 10), QStringLiteral("a.cer"));
  EXPECT_TRUE(accessible->state().editable);
  accessible->setText(QAccessible::Value, QStringLiteral("/tmp/b.cer"));
  EXPECT_EQ(path->text(), QStringLiteral("/tmp/b.cer"));
  ASSERT_NE(accessible->editableTextInterface(), nullptr);
  // Replacing position 5 turns "/tmp/b.cer" into "/tmp/c.cer". Inserting at 10 makes it
  // "/tmp/c.cer.pem", 14 characters long, and deleting from 10 to 14 takes the addition off again,
  // so all three edits must work for the final text to match.
  accessible->editableTextInterface()->replaceText(5, 6, QStringLiteral("c"));
  accessible->editableTextInterface()->insertText(10, QStringLiteral(".pem"));
  accessible->editableTextInterface()->deleteText(10, 14);
  EXPECT_EQ(path->text(), QStringLiteral("/tmp/c.cer"));
}

// Every modal window the program opens over the dialog disables it as a
// Windows owner is disabled, and only while it is open: a message box from
// AfxMessageBox and from CWnd::MessageBox, the file chooser and the key
// store's PIN dialog. Accessibility presses on Write Cert and Exit reach
// nothing meanwhile; the modal window itself stays usable (its own Cancel or
// default button closes it); afterwards the dialog is enabled with the focus
// back on the control that had it.
struct ModalCase {
  const char* name;
  int focus;                                   // the control focused before
  std::function<void(GOrdavik_Dlg&)> arrange;  // before the command
  std::function<void(GOrdavik_Dlg&)> command;  // opens the modal window
  QString kind;                                // its class name
  QString objectName;                          // its object name ("" for any)
};

// Adds a clean-up for the PIN prompt and the fault settings, neither of which belongs to the
// dialog or ends with it.
class ModalOwnerTest : public FaultDialogTest {
 protected:
  // Repeats the resets at the end of the test's loop, because a failed ASSERT leaves the test
  // before reaching them. The base class's part comes last.
  void TearDown() override {
    ordavik::crypt::SetPinPrompt(nullptr);
    FaultControl().Reset();
    FaultDialogTest::TearDown();
  }
};

TEST_F(ModalOwnerTest, EveryModalWindowDisablesTheDialogWhileItIsOpen) {
  const auto token = tokens_.AddToken({"T", {Pair("c", 1, KeyClass::Exchange, false)}});
  // The certificate is issued for the public key of the token's own pair, so that Write Cert gets
  // as far as asking for the PIN in the last case.
  const auto file = tokens_.WriteFile("c.cer", TokenDir::IssueCertificate(token.publicKeyInfo[0]));
  const QString path = QString::fromStdString(file.string());
  auto click = [](GOrdavik_Dlg& d, int id) {
    qobject_cast<QAbstractButton*>(ui::ControlWidget(d, id))->click();
  };
  // Each case brings up one kind of window: taking away the container selection leads to the
  // warning box, a direct call to the message box, Browse to the file chooser, and a token that
  // demands a login to the PIN dialog.
  const ModalCase cases[] = {
      {"AfxMessageBox", IDC_CERT_PATH, [](GOrdavik_Dlg& d) { d.m_containerList.SetCurSel(-1); },
       [&](GOrdavik_Dlg& d) { click(d, IDC_WRITE_CERT); }, QStringLiteral("QMessageBox"), ""},
      {"CWnd::MessageBox", IDC_CONTAINER_LIST, [](GOrdavik_Dlg&) {},
       [](GOrdavik_Dlg& d) { EXPECT_EQ(d.MessageBox(u"Go on?", nullptr, MB_OKCANCEL), IDOK); },
       QStringLiteral("QMessageBox"), ""},
      {"CFileDialog", IDC_BROWSE, [](GOrdavik_Dlg&) {},
       [&](GOrdavik_Dlg& d) { click(d, IDC_BROWSE); }, QStringLiteral("QFileDialog"), ""},
      {"PinDialog", IDC_WRITE_CERT,
       [&](GOrdavik_Dlg&) {
         // The prompt must be the program's real PIN dialog here, and the token must refuse to go
         // on without a login, or no window would appear.
         ordavik::crypt::SetPinPrompt(ordavik::ui::AskPin);
         FaultControl().RequireLogin(true);
       },
       [&](GOrdavik_Dlg& d) { click(d, IDC_WRITE_CERT); }, QStringLiteral("QDialog"),
       QString::fromLatin1(ordavik::ui::kPinDialogName)},
  };
  for (const ModalCase& c : cases) {
    SCOPED_TRACE(c.name);
    GOrdavik_Dlg& d = Open();
    QWidget* window = d.GetSafeQWidget();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    Control<QLineEdit>(IDC_CERT_PATH)->setText(path);
    c.arrange(d);
    QWidget* focus = ui::ControlWidget(d, c.focus);
    // Given after the case's preparation, so that this control is the one that holds the focus
    // when the modal window opens and the one it must return to.
    focus->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), focus);

    // Both start as true, so the test also fails when the watcher never runs and leaves them
    // untouched.
    bool writeOffered = true, exitOffered = true;
    QString pathUnderTheBox;
    // The function runs while the modal window is open. It tries to press Write Cert and Exit and
    // to edit the path beneath it, and keeps what came of that for the checks after the window has
    // closed.
    ModalWatcher watcher(window, [&](QWidget*) {
      writeOffered = AccessiblePress(ui::ControlWidget(d, IDC_WRITE_CERT));
      exitOffered = AccessiblePress(ui::ControlWidget(d, IDOK));
      AccessibleEdits(ui::ControlWidget(d, IDC_CERT_PATH));
      pathUnderTheBox = Control<QLineEdit>(IDC_CERT_PATH)->text();
    });
    // The command returns once the modal window is closed, so the watcher's record is complete
    // from here on.
    c.command(d);
    ExpectNothingHeld();

    // None would mean that no window opened, two that a press on the dialog beneath started
    // something. Fatal, because the first entry is used next.
    ASSERT_EQ(watcher.seen().size(), 1u) << "something started beneath the modal window";
    const ModalWatcher::Seen& seen = watcher.seen()[0];
    EXPECT_EQ(seen.kind, c.kind);
    if (!c.objectName.isEmpty()) {
      EXPECT_EQ(seen.name, c.objectName);
    }
    EXPECT_FALSE(seen.ownerEnabled) << "the dialog was enabled under the modal window";
    EXPECT_FALSE(writeOffered);
    EXPECT_FALSE(exitOffered);
    // The path was set before the window opened, so the same text afterwards shows that the edits
    // had no effect.
    EXPECT_EQ(pathUnderTheBox, path) << "an accessibility edit reached the path under the box";
    EXPECT_TRUE(seen.enabled);
    EXPECT_TRUE(seen.usable) << "the modal window did not take its own button's click";

    EXPECT_TRUE(window->isVisible()) << "Exit closed the dialog under the modal window";
    EXPECT_TRUE(d.IsWindowEnabled());
    // As at the start, the focus can only be read once the dialog is the active window again.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    EXPECT_EQ(QApplication::focusWidget(), focus);
    FaultControl().Reset();
    ordavik::crypt::SetPinPrompt(nullptr);
  }
}

// The expected origins are (client - icon + 1) / 2, rounded towards zero. For 36 and 32 that is 5
// / 2 = 2, and for 30 and 32 it is -1 / 2 = 0, where rounding down would give -1.
TEST(MinimisedIcon, IsCentredWithTruncatingDivision) {
  const struct {
    int client, icon, origin;
  } cases[] = {{36, 32, 2}, {33, 32, 1}, {30, 32, 0}, {32, 32, 0}, {100, 32, 34}};
  for (const auto& c : cases) {
    const IconOrigin at = MinimisedIconOrigin(c.client, c.client, c.icon, c.icon);
    EXPECT_EQ(at.x, c.origin) << c.client;
    EXPECT_EQ(at.y, c.origin) << c.client;
  }
  // Unequal sides show that the axes are worked out separately: across, (40 - 32 + 1) / 2 = 4;
  // down, (20 - 32 + 1) / 2 = -11 / 2 = -5. An icon larger than the area therefore starts outside
  // it.
  const IconOrigin wide = MinimisedIconOrigin(40, 20, 32, 32);
  EXPECT_EQ(wide.x, 4);
  EXPECT_EQ(wide.y, -5);
}

}  // namespace
}  // namespace ordavik::program_test
