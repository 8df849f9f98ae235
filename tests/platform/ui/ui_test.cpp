// SPDX-License-Identifier: Apache-2.0
// The toolkit layer on Qt's offscreen platform: a small dialog of the tests'
// own, driven through its real widgets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <locale.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ui/afxwin.h"
#include "platform/ui/platform_start.h"
#include "platform/ui/testing.h"
#include "platform/win32/locale_name.h"
#include "res/resource.h"
#include "res/resources.h"
#include "testkit/qt_print.h"
#include "testkit/scoped_env.h"

namespace ut = ordavik::ui::testing;

namespace {

// ---- the tests' own template ---------------------------------------------------------------

enum : WORD {
  // These ids tie three tables together: the template's items, the exchange calls in
  // ProbeDlg::DoDataExchange and ProbeDlg's message map. A control that changes its id must keep
  // it the same in all of them. The tests use 4242 as an id that nothing has, so it must stay free
  // here.
  kIdd = 900,
  kIcon = 901,
  kLabel = 10,
  kEdit = 11,
  kPlain = 12,
  kSorted = 13,
  kGo = 14,
  kOther = 15,
  kColored = 16,
  kHidden = 17,
};

// The styles the shown controls share. kHidden is built from WS_CHILD alone, which is what makes
// it start invisible.
constexpr DWORD kVis = WS_CHILD | WS_VISIBLE;
// The order of the rows matters: it is the Tab order, and the first row with WS_TABSTOP (kEdit)
// gets the focus when the dialog opens. kGo is the default button through BS_DEFPUSHBUTTON, and
// kSorted differs from kPlain in style by LBS_SORT. Positions and sizes are in dialog units, not
// pixels. Adding or moving a row changes what the Tab, Enter and geometry tests expect.
const AFX_DLGITEM kItems[] = {
    {kLabel, AfxControlClass::Static, kVis | SS_LEFT, 5, 5, 40, 8, u"Name:", 0},
    {kEdit, AfxControlClass::Edit, kVis | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 50, 5, 100, 12,
     nullptr, 0},
    {kPlain, AfxControlClass::ListBox, kVis | WS_TABSTOP | LBS_NOTIFY | WS_VSCROLL, 5, 20, 90, 40,
     nullptr, 0},
    {kSorted, AfxControlClass::ListBox, kVis | WS_TABSTOP | LBS_NOTIFY | LBS_SORT, 100, 20, 90, 40,
     nullptr, 0},
    {kGo, AfxControlClass::Button, kVis | WS_TABSTOP | BS_DEFPUSHBUTTON, 5, 70, 40, 14, u"Go", 0},
    {kOther, AfxControlClass::Button, kVis | WS_TABSTOP, 50, 70, 40, 14, u"Other", 0},
    {IDOK, AfxControlClass::Button, kVis | WS_TABSTOP, 95, 70, 40, 14, u"Close", 0},
    {kColored, AfxControlClass::Static, kVis | SS_LEFT, 140, 70, 55, 12, u"MMMMMMMM", 0},
    {kHidden, AfxControlClass::Static, WS_CHILD | SS_LEFT, 140, 85, 50, 8, u"Hidden", 0},
};
// The size of 200 by 100 dialog units and the 8 point font are repeated as numbers in
// DialogUnitsFixedSizeCentredAndFrame, so a change here has to be made there too.
const AFX_DLGTEMPLATE kTemplate = {WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SHELLFONT,
                                   WS_EX_APPWINDOW,
                                   0,
                                   0,
                                   200,
                                   100,
                                   u"Probe",
                                   u"MS Shell Dlg",
                                   8,
                                   kItems,
                                   std::size(kItems)};
// Differs from kTemplate in its caption alone, so the window title tells a test which of the two
// templates was picked.
const AFX_DLGTEMPLATE kTemplateRu = {WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SHELLFONT,
                                     WS_EX_APPWINDOW,
                                     0,
                                     0,
                                     200,
                                     100,
                                     u"Проба",
                                     u"MS Shell Dlg",
                                     8,
                                     kItems,
                                     std::size(kItems)};
// Both rows carry the same id; the language column decides between them when a dialog is created.
const AFX_DIALOG_RESOURCE kDialogs[] = {{kIdd, LANG_ID_ENGLISH_US, &kTemplate},
                                        {kIdd, LANG_ID_RUSSIAN, &kTemplateRu}};
// Brings dialog templates alone. The strings, the icon and the main template that tests ask for
// come from OrdavikResources(), which QtEnvironment registers next to this module.
const AFX_RESOURCE_MODULE kModule = {kDialogs, std::size(kDialogs), nullptr, 0, nullptr, 0};

// ---- the tests' application and dialog --------------------------------------------------------

class ProbeApp : public CWinApp {
  DECLARE_MESSAGE_MAP()
};
// Maps the help command to the base class's handler, whose failure box the F1 test expects. The
// global theApp is constructed before main, and so before QtEnvironment creates the QApplication.
BEGIN_MESSAGE_MAP(ProbeApp, CWinApp)
ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()
ProbeApp theApp;

// A dialog that records what reaches it. Its handlers count their calls in public fields, and the
// tests read those counts after driving the real widgets. The counts start at zero with the
// object, so a test that loops over cases on one dialog has to reset them itself.
class ProbeDlg : public CDialog {
 public:
  ProbeDlg() : CDialog(kIdd) {}
  CListBox m_plain;
  CListBox m_sorted;
  CStatic m_colored;
  CString m_name;
  // The text colour OnCtlColor gives to kColored. It is read when the control is painted, so
  // setting it shows at the next paint and not before.
  COLORREF m_color = 0;
  int goClicks = 0, otherClicks = 0, cancels = 0, plainSelChanges = 0, colorAsks = 0;
  // Makes OnOther fail with an exception, to test what the dialog does with one that leaves a
  // handler.
  bool throwOnOther = false;
  bool waitThenThrow = false;

 protected:
  // Runs for both directions: UpdateData(FALSE) pushes m_name into the edit and UpdateData(TRUE)
  // pulls it back. The DDX_Control lines bind the members to their widgets, so the list boxes and
  // the coloured label can be used from a test once the dialog exists.
  void DoDataExchange(CDataExchange* dx) override {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, kPlain, m_plain);
    DDX_Control(dx, kSorted, m_sorted);
    DDX_Text(dx, kEdit, m_name);
    DDX_Control(dx, kColored, m_colored);
  }
  // Counts before handing on to the base class, which is what closes the dialog. Without that call
  // Esc would be counted but the window would stay open.
  void OnCancel() override {
    ++cancels;
    CDialog::OnCancel();
  }
  void OnGo() { ++goClicks; }
  void OnOther() {
    ++otherClicks;
    if (throwOnOther) {
      // Lives on the stack so that the throw unwinds it. The handler test checks that no wait
      // cursor is left while the error box has been shown and the dialog is still open.
      CWaitCursor wait;
      throw std::runtime_error("probe failure");
    }
  }
  void OnPlainSel() { ++plainSelChanges; }
  // Lets the base class choose the brush and changes no more than the text colour, for one
  // control. The count goes up for other controls too, since the check on the id comes after it.
  HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT kind) {
    HBRUSH hbr = CDialog::OnCtlColor(dc, wnd, kind);
    ++colorAsks;
    if (wnd->GetDlgCtrlID() == kColored) dc->SetTextColor(m_color);
    return hbr;
  }
  DECLARE_MESSAGE_MAP()
};

// What is not listed here goes on to CDialog's map. That is how the Close button (IDOK) and
// IDCANCEL work without an entry of their own; IDCANCEL then comes back to ProbeDlg through the
// virtual OnCancel.
BEGIN_MESSAGE_MAP(ProbeDlg, CDialog)
ON_WM_CTLCOLOR()
ON_BN_CLICKED(kGo, &ProbeDlg::OnGo)
ON_BN_CLICKED(kOther, &ProbeDlg::OnOther)
ON_LBN_SELCHANGE(kPlain, &ProbeDlg::OnPlainSel)
END_MESSAGE_MAP()

// Sets LANGUAGE for one scope.
class Language {
 public:
  explicit Language(const char* lang) : language_("LANGUAGE", lang) {}

 private:
  ordavik::testkit::ScopedEnv language_;
};

// Turns the layer's UTF-16 string into a QString, which compares with plain literals and which the
// test framework can print on a failure.
QString Q(const CString& s) { return QString::fromStdU16String(s.str()); }

// Holds the one QApplication that the widgets of the whole run need. It is created in SetUp,
// before the first test, and not by a static object, because the widget tests need it alive from
// their start to their end.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // QApplication keeps references to argc and argv for as long as it lives, so these must
    // outlast SetUp; as plain locals they would dangle once it returned.
    static int argc = 1;
    // The message box caption does not come from this array: the renamed child process in
    // CaptionFollowsProgramFileName passes the same one and still shows "Renamed Probe".
    static char name[] = "test_ui";
    static char* argv[] = {name, nullptr};
    // Set before the QApplication exists, so that the run begins in English whatever the user's
    // session speaks. Tests that compare texts such as "&Yes" or "Cancel" without setting a
    // language rest on this.
    setenv("LANGUAGE", "en", 1);
    m_app = new QApplication(argc, argv);
    // Both modules are needed: kIdd is found in the tests' own, while IDD_MAIN, the IDS_ strings
    // and IDR_MAINFRAME come from the program's.
    AfxRegisterResources(&kModule);
    AfxRegisterResources(&OrdavikResources());
  }
  void TearDown() override { delete m_app; }

 private:
  QApplication* m_app = nullptr;
};
// Registered during static initialization, which is before the tests run. The framework takes
// ownership of the environment and deletes it, so the pointer is not for deleting; it is there
// because a call at namespace scope has to initialize something.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// A modeless probe dialog, shown and active.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dlg.Create(kIdd));
    w = dlg.GetSafeQWidget();
    ASSERT_NE(w, nullptr);
    // Keys are sent to QApplication::focusWidget(), which is null while no window of the program
    // is active. Waiting here keeps the key tests from sending to nothing.
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  }
  // Needed even after a test has cancelled the dialog: ending a modeless dialog hides its window
  // but does not destroy it, which is also why a test may still ask w whether it is visible.
  void TearDown() override { dlg.DestroyWindow(); }
  template <class T>
  T* Control(int id) {
    // Gives null both when the id has no widget and when the widget is of another class than T, so
    // a null result does not tell which.
    return qobject_cast<T*>(ut::ControlWidget(dlg, id));
  }
  // Goes to the widget that has the focus at that moment, as a real key press would, so the test
  // sees the same routing up to the dialog.
  void Key(int key) { QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key)); }
  ProbeDlg dlg;
  // Borrowed from dlg and valid until DestroyWindow.
  QWidget* w = nullptr;
};

// ---- CString
// --------------------------------------------------------------------------------------

TEST(CStringFormat, Table) {
  struct Case {
    // A plain function pointer is enough because the lambdas below capture nothing. Each row
    // formats with its own argument types, which a table of values could not hold.
    CString (*make)();
    const char16_t* expected;
  };
  const Case cases[] = {
      {[] {
         CString s;
         s.Format(u"ERROR - %s; Error code: 0x%X\n", CString(u"CryptGetUserKey"), 0x8009000Du);
         return s;
       },
       u"ERROR - CryptGetUserKey; Error code: 0x8009000D\n"},
      {[] {
         CString s;
         // Zero must give one digit and not an empty string.
         s.Format(u"0x%X", DWORD{0});
         return s;
       },
       u"0x0"},
      {[] {
         CString s;
         // 234 is 14 * 16 + 10, so the digits are E and A: %X prints in upper case and without
         // padding.
         s.Format(u"0x%X", DWORD{234});
         return s;
       },
       u"0xEA"},
      {[] {
         CString s;
         // Conversions the program's strings do not use are refused: copied
         // as they stand.
         s.Format(u"%x|%u|%d|%i", 0xEAu, 4000000000u, -5, 7);
         return s;
       },
       u"%x|%u|%d|%i"},
      {[] {
         CString s;
         // The doubled percent sign becomes one and takes no argument, so the text goes to %s.
         s.Format(u"100%% %s", u"done");
         return s;
       },
       u"100% done"},
      {[] {
         CString s;
         // So are flags and widths, even on %X and %s.
         s.Format(u"[%08X][%-4d][%4s]", 0xEAu, 3, u"ab");
         return s;
       },
       u"[%08X][%-4d][%4s]"},
      {[] {
         CString s;
         // -2146893811 plus 2 to the power of 32 is 2148073485, which is 0x8009000D. Widening the
         // value to 64 bits with its sign would print eight more digits in front.
         s.Format(u"%X", static_cast<LONG>(-2146893811));  // a signed code keeps its 32 bits
         return s;
       },
       u"8009000D"},
      {[] {
         CString s;
         // Two directives and one argument: the null pointer prints as "(null)", and the second
         // %s, which has nothing left to take, prints nothing.
         s.Format(u"%s|%s", static_cast<const WCHAR*>(nullptr));
         return s;
       },
       u"(null)|"},
  };
  for (const Case& c : cases) EXPECT_EQ(Q(c.make()), QString::fromUtf16(c.expected));
}

// A refused directive is named in a warning and uses up no argument, so the
// directives after it still get theirs.
TEST(CStringFormat, RefusedDirectiveWarnsAndTakesNoArgument) {
  // Static because the message handler is a plain function pointer, so its lambda cannot capture a
  // local. The list therefore outlives the test and is cleared first, for a run that repeats it.
  static QStringList warnings;
  warnings.clear();
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg) warnings << text;
      });
  CString s;
  // %d stays as text and leaves "kept" to %s and 0x1F to %X. Had it used up an argument, the
  // number would have gone to %s.
  s.Format(u"%d: %s 0x%X", u"kept", 0x1Fu);
  // The handler is put back before the checks, so an assertion that leaves the test early cannot
  // leave it installed for later tests.
  qInstallMessageHandler(previous);
  EXPECT_EQ(Q(s), "%d: kept 0x1F");
  // An assertion and not an expectation, since first() on an empty list is not allowed.
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_TRUE(warnings.first().contains(QStringLiteral("\"%d\"")))
      << warnings.first().toStdString();
}

TEST(CStringLoad, BothLanguagesAndMissing) {
  struct Case {
    const char* lang;
    UINT id;
    const char16_t* expected;
  };
  // Besides the two plain languages, the rows cover a full locale name, which finds the Russian
  // text, and a language without texts of its own, which falls back to English.
  const Case cases[] = {
      {"en", IDS_ERROR_FORMAT, u"ERROR - %s; Error code: 0x%X\n"},
      {"en", IDS_FAIL, u"FAIL"},
      {"ru", IDS_ERROR_FORMAT, u"ОШИБКА - %s; Код ошибки: 0x%X\n"},
      {"ru_RU.UTF-8", IDS_FAIL, u"Ошибка"},
      {"de", IDS_FAIL, u"FAIL"},
  };
  for (const Case& c : cases) {
    Language lang(c.lang);
    CString s;
    EXPECT_TRUE(s.LoadString(c.id)) << c.lang;
    EXPECT_EQ(Q(s), QString::fromUtf16(c.expected)) << c.lang;
  }
  // A failed load has to leave the string as it was, so it starts with a text that a stray clear
  // would wipe out.
  CString kept(u"Unknown");
  EXPECT_FALSE(kept.LoadString(4242));
  EXPECT_EQ(Q(kept), "Unknown");

  WCHAR buf[8];
  // The capacity counts the terminator: 8 units hold 7 characters of text, and the result, 7,
  // leaves the terminator out. The text is cut at "You mus".
  EXPECT_EQ(AfxLoadString(IDS_SELECT_CONTAINER, buf, 8), 7);
  EXPECT_EQ(QString::fromUtf16(buf), "You mus");
  // For an id that does not exist the buffer is emptied, not left alone. It still held "You mus"
  // from the call before, so the check on buf[0] shows that it was written.
  EXPECT_EQ(AfxLoadString(4242, buf, 8), 0);
  EXPECT_EQ(buf[0], 0);
}

// ---- resources ----------------------------------------------------------------------------------

TEST(Resources, IconHasTwoPalettedImages) {
  HICON icon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
  ASSERT_NE(icon, nullptr);
  CDialog probe(kIdd);
  ASSERT_TRUE(probe.Create(kIdd));
  // The big and the small icon are set separately from one handle, and the window's icon must then
  // offer both sizes.
  probe.SetIcon(icon, TRUE);
  probe.SetIcon(icon, FALSE);
  QList<QSize> sizes = probe.GetSafeQWidget()->windowIcon().availableSizes();
  EXPECT_TRUE(sizes.contains(QSize(32, 32)));
  EXPECT_TRUE(sizes.contains(QSize(16, 16)));
  EXPECT_EQ(probe.GetIcon(TRUE), icon);
  EXPECT_EQ(AfxGetApp()->LoadIcon(4242), nullptr);
  probe.DestroyWindow();
  // Looks at the image files themselves: the window icon above shows which sizes are there, but
  // not that the images are stored with a palette.
  for (int size : {32, 16}) {
    QImage image(QStringLiteral(ORDAVIK_ICON_DIR "/icon128_%1.xpm").arg(size));
    EXPECT_EQ(image.size(), QSize(size, size));
    EXPECT_EQ(image.format(), QImage::Format_Indexed8);
    EXPECT_LE(image.colorCount(), 256);
  }
}

TEST(Resources, MainTemplateInBothLanguages) {
  // The order of the main template's items, which is also what the checks by index below rely on:
  // 4 is the provider list, 6 the container list, 10 the write button and 15 the status text.
  // Inserting an item means changing those numbers too.
  const WORD order[] = {
      IDC_APP_ICON,          IDC_TITLE,           IDC_REFRESH,           IDC_PROVIDER_LABEL,
      IDC_PROVIDER_LIST,     IDC_CONTAINER_LABEL, IDC_CONTAINER_LIST,    IDC_CERT_LABEL,
      IDC_CERT_PATH,         IDC_BROWSE,          IDC_WRITE_CERT,        IDOK,
      IDC_LAST_STATUS_LABEL, IDC_LAST_STATUS,     IDC_STATUS_INFO_LABEL, IDC_STATUS_INFO};
  for (const char* lang : {"en", "ru"}) {
    Language l(lang);
    const AFX_DLGTEMPLATE* t = AfxFindDialogTemplate(IDD_MAIN);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->cx, 332);
    EXPECT_EQ(t->cy, 233);
    EXPECT_EQ(t->style & WS_SYSMENU, 0u);
    // Stops the test on a different count, because the loop and the fixed indexes below read up to
    // this many items.
    ASSERT_EQ(t->itemCount, std::size(order));
    for (std::size_t i = 0; i < t->itemCount; ++i) EXPECT_EQ(t->items[i].id, order[i]) << i;
    // The status text starts hidden. Of the two lists the containers are sorted, while the
    // providers keep the order in which they are added.
    EXPECT_EQ(t->items[15].style & WS_VISIBLE, 0u);
    EXPECT_NE(t->items[6].style & LBS_SORT, 0u);
    EXPECT_EQ(t->items[4].style & LBS_SORT, 0u);
    const bool ru = std::string(lang) == "ru";
    EXPECT_EQ(QString::fromUtf16(t->items[10].text), ru ? "Записать сертификат" : "Write Cert");
    // The button starts 31 units further left under Russian, where its caption is longer.
    EXPECT_EQ(t->items[10].x, ru ? 189 : 220);
  }
}

// ---- dialog window
// --------------------------------------------------------------------------------

TEST_F(DialogTest, DialogUnitsFixedSizeCentredAndFrame) {
  // Works out the dialog's base units independently of the layer, from the same font and size as
  // the template names. If the two fonts differed, the expected pixels below would be wrong.
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPointSize(8);
  QFontMetrics fm(font);
  // The sum over 52 letters is divided by 26, which gives twice the average width; adding 1 and
  // halving rounds it. With a sum of 364 pixels: 364 / 26 = 14, 15 / 2 = 7.5, and the floor is 7.
  // The first division is between integers and already drops its remainder.
  const double avg = std::floor(
      (fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) /
      2.0);
  const int h = fm.height();
  // A horizontal unit is a quarter of the average width and a vertical one an eighth of the font
  // height. With an average of 7 the width is 200 * 7 / 4 = 350 pixels, while the edit's x is 50 *
  // 7 / 4 = 87.5; the tolerance of half a pixel lets such a value round either way.
  EXPECT_NEAR(w->width(), 200 * avg / 4, 0.5);
  EXPECT_NEAR(w->height(), 100 * h / 8.0, 0.5);
  EXPECT_EQ(w->minimumSize(), w->maximumSize());
  QWidget* edit = Control<QLineEdit>(kEdit);
  ASSERT_NE(edit, nullptr);
  EXPECT_NEAR(edit->x(), 50 * avg / 4, 0.5);
  EXPECT_NEAR(edit->width(), 100 * avg / 4, 0.5);
  EXPECT_NEAR(edit->y(), 5 * h / 8.0, 0.5);
  QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  const QRect g = w->frameGeometry();
  // The gap on the left must equal the gap on the right. An odd number of spare pixels cannot be
  // split evenly, hence the allowed difference of 1.
  EXPECT_LE(std::abs((g.left() - screen.left()) - (screen.right() - g.right())), 1);
  EXPECT_LE(std::abs((g.top() - screen.top()) - (screen.bottom() - g.bottom())), 1);
  Qt::WindowFlags f = w->windowFlags();
  EXPECT_TRUE(f & Qt::WindowTitleHint);
  // The close function, which GNOME's window manager needs for Alt+F4 (Qt
  // adds its system menu hint to it).
  EXPECT_TRUE(f & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(f & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(f & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(w->windowTitle(), "Probe");
  EXPECT_TRUE(Control<QLabel>(kHidden)->isHidden());
  EXPECT_FALSE(dlg.GetDlgItem(kHidden)->IsWindowVisible());
  // A control that the template leaves invisible can be shown later by the program, and it is
  // reached by its id without a member bound to it.
  dlg.GetDlgItem(kHidden)->ShowWindow(SW_SHOW);
  EXPECT_TRUE(dlg.GetDlgItem(kHidden)->IsWindowVisible());
  EXPECT_EQ(dlg.GetDlgItem(4242), nullptr);
}

TEST(DialogLanguage, TemplateFollowsUserLanguage) {
  // The language is set before the dialog is created, since the template is looked up by then; a
  // new dialog in each round makes that lookup happen again.
  for (auto [lang, caption] : {std::pair{"ru", "Проба"}, std::pair{"en", "Probe"}}) {
    Language l(lang);
    ProbeDlg d;
    ASSERT_TRUE(d.Create(kIdd));
    EXPECT_EQ(d.GetSafeQWidget()->windowTitle(), QString::fromUtf8(caption));
  }
}

TEST_F(DialogTest, TabOrderIsTemplateOrder) {
  EXPECT_EQ(QApplication::focusWidget(), Control<QLineEdit>(kEdit));
  // Starts after kEdit, which has the focus first, and ends with it, so the last press checks the
  // wrap from the last Tab stop to the first. The statics are missing because they have no
  // WS_TABSTOP.
  const int order[] = {kPlain, kSorted, kGo, kOther, IDOK, kEdit};
  for (int id : order) {
    Key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), ut::ControlWidget(dlg, id)) << id;
  }
}

// The button drawn as the default is the one Enter presses: the focused push
// button, else the template's default (Go).
TEST_F(DialogTest, EnterPressesDefaultUnlessAPushButtonHasFocus) {
  struct Case {
    // focus is the control that has the focus before Enter; go and other are the clicks expected
    // from that one key press, and drawnDefault is the button that must be marked as the default.
    int focus;
    int go, other;
    int drawnDefault;
  };
  const Case cases[] = {{kEdit, 1, 0, kGo}, {kOther, 0, 1, kOther}, {kPlain, 1, 0, kGo},
                        {IDOK, 0, 0, IDOK}, {kGo, 1, 0, kGo},       {kSorted, 1, 0, kGo}};
  for (const Case& c : cases) {
    dlg.goClicks = dlg.otherClicks = 0;
    ut::ControlWidget(dlg, c.focus)->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), ut::ControlWidget(dlg, c.focus));
    // The braces turn the enumerators into int, as a list written in a for loop needs elements of
    // one type and IDOK is not of the tests' enum.
    for (const int id : {int{kGo}, int{kOther}, IDOK}) {
      EXPECT_EQ(Control<QPushButton>(id)->isDefault(), id == c.drawnDefault)
          << "focus " << c.focus << ", button " << id;
    }
    if (c.focus == IDOK) continue;  // Close would end the dialog
    Key(Qt::Key_Return);
    EXPECT_EQ(dlg.goClicks, c.go) << c.focus;
    EXPECT_EQ(dlg.otherClicks, c.other) << c.focus;
  }
}

// On the main template: from a push button the arrow keys stay within its
// navigation group (WS_GROUP to the next WS_GROUP), wrapping at its ends and
// passing over statics, where Tab would go on to the next group.
TEST(DialogNavigation, ArrowKeysMoveWithinTheGroup) {
  struct Case {
    int from;
    Qt::Key key;
    int to;
  };
  // Right and Down go forward, Left and Up go back. The group here runs from the certificate path
  // over Browse and Write to Close, so Down on Close wraps to the path. Refresh is alone in its
  // group and keeps the focus.
  const Case cases[] = {
      {IDC_REFRESH, Qt::Key_Right, IDC_REFRESH},   {IDC_REFRESH, Qt::Key_Down, IDC_REFRESH},
      {IDC_WRITE_CERT, Qt::Key_Right, IDOK},       {IDOK, Qt::Key_Down, IDC_CERT_PATH},
      {IDC_WRITE_CERT, Qt::Key_Up, IDC_BROWSE},    {IDC_BROWSE, Qt::Key_Left, IDC_CERT_PATH},
      {IDC_BROWSE, Qt::Key_Right, IDC_WRITE_CERT}, {IDOK, Qt::Key_Left, IDC_WRITE_CERT},
  };
  // A plain CDialog on the program's real template: the groups come from the template, and none of
  // the program's own handlers take part.
  CDialog d(IDD_MAIN);
  ASSERT_TRUE(d.Create(IDD_MAIN));
  d.GetSafeQWidget()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(d.GetSafeQWidget()));
  for (const Case& c : cases) {
    QWidget* from = ut::ControlWidget(d, c.from);
    // The focus is set anew for each row, so a row does not depend on where the one before it
    // ended.
    from->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), from);
    QTest::keyClick(from, c.key);
    EXPECT_EQ(QApplication::focusWidget(), ut::ControlWidget(d, c.to))
        << "from " << c.from << " key " << c.key;
  }
}

TEST(DialogClose, EscapeAndWindowCloseRunOnCancel) {
  const std::function<void(QWidget*)> ways[] = {
      [](QWidget*) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); },
      [](QWidget* w) { w->close(); },
  };
  for (const auto& way : ways) {
    ProbeDlg d;
    // Starts as true so that the test fails if the callback never gets to run.
    bool stillOpenAfterward = true;
    // The callback runs inside the modal loop. There the dialog is already hidden after the close
    // but its widget still exists, so it can be asked; once RunModal returns the widget is gone
    // and GetSafeQWidget gives null.
    INT_PTR r = ut::RunModal(d, [&] {
      way(d.GetSafeQWidget());
      stillOpenAfterward = d.GetSafeQWidget()->isVisible();
    });
    EXPECT_EQ(r, IDCANCEL);
    EXPECT_EQ(d.cancels, 1);
    EXPECT_FALSE(stillOpenAfterward);
    EXPECT_EQ(d.GetSafeQWidget(), nullptr);
  }
}

TEST(DialogClose, OkPullsTheControls) {
  ProbeDlg d;
  d.m_name = u"start";
  INT_PTR r = ut::RunModal(d, [&] {
    auto* edit = qobject_cast<QLineEdit*>(ut::ControlWidget(d, kEdit));
    EXPECT_EQ(edit->text(), "start");  // pushed by OnInitDialog
    // Changes the widget alone. m_name still holds "start" until the click on Close pulls the
    // controls on the way out, which is why the text is checked after the modal loop.
    edit->setText("typed");
    QTest::mouseClick(ut::ControlWidget(d, IDOK), Qt::LeftButton);
  });
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(Q(d.m_name), "typed");
  EXPECT_EQ(d.cancels, 0);
}

// ---- data exchange and list boxes
// ------------------------------------------------------------------

TEST_F(DialogTest, DataExchangePushAndPull) {
  auto* edit = Control<QLineEdit>(kEdit);
  dlg.m_name = u"C:/one.cer";
  dlg.UpdateData(FALSE);
  EXPECT_EQ(edit->text(), "C:/one.cer");
  // Typing does not reach the member by itself: m_name keeps its old text until UpdateData(TRUE).
  // Code that reads a member without pulling first sees what was pushed last.
  edit->setText("two");
  EXPECT_EQ(Q(dlg.m_name), "C:/one.cer");
  dlg.UpdateData(TRUE);
  EXPECT_EQ(Q(dlg.m_name), "two");
  dlg.m_colored.SetWindowText(u"text");
  EXPECT_EQ(Control<QLabel>(kColored)->text(), "text");
  // The id leads back to the bound member object itself, not to a second wrapper around the same
  // widget.
  EXPECT_EQ(dlg.GetDlgItem(kPlain), &dlg.m_plain);
}

TEST_F(DialogTest, ListBoxOrderAndItemData) {
  const char16_t* names[] = {u"beta", u"Alpha", u"gamma", u"alpha"};
  DWORD data = 10;
  for (const char16_t* n : names) {
    int i = dlg.m_plain.AddString(n);
    dlg.m_plain.SetItemData(i, data);
    // AddString returns the row where the text landed, which in the sorted list need not be the
    // last one, so the data must be set on that index. Rows added later may push it down, and the
    // data has to move with it.
    int j = dlg.m_sorted.AddString(n);
    dlg.m_sorted.SetItemData(j, data);
    ++data;
  }
  const char* plain[] = {"beta", "Alpha", "gamma", "alpha"};
  const char* sorted[] = {"Alpha", "alpha", "beta", "gamma"};
  // The data follows the rows: Alpha was added second and carries 11, alpha fourth with 13, beta
  // first with 10 and gamma third with 12. Alpha stands before alpha because it was added first.
  const DWORD sortedData[] = {11, 13, 10, 12};
  ASSERT_EQ(dlg.m_plain.GetCount(), 4);
  for (int i = 0; i < 4; ++i) {
    CString a, b;
    dlg.m_plain.GetText(i, a);
    dlg.m_sorted.GetText(i, b);
    EXPECT_EQ(Q(a), plain[i]);
    EXPECT_EQ(Q(b), sorted[i]);
    EXPECT_EQ(dlg.m_plain.GetItemData(i), 10u + static_cast<DWORD>(i));
    EXPECT_EQ(dlg.m_sorted.GetItemData(i), sortedData[i]);
  }
  // Adding rows selects nothing. An index past the end is answered with LB_ERR by both setters
  // below.
  EXPECT_EQ(dlg.m_plain.GetCurSel(), LB_ERR);
  EXPECT_EQ(dlg.m_plain.SetCurSel(9), LB_ERR);
  EXPECT_EQ(dlg.m_plain.SetItemData(9, 1), LB_ERR);
  dlg.m_plain.ResetContent();
  EXPECT_EQ(dlg.m_plain.GetCount(), 0);
}

// The rows of a sorted list as the list shows them.
QStringList SortedRows(CListBox& list) {
  QStringList rows;
  for (int i = 0; i < list.GetCount(); ++i) {
    CString text;
    list.GetText(i, text);
    rows << Q(text);
  }
  return rows;
}

// What the system's `sort -f` makes of `names` (one a line) with LC_ALL set to
// `locale`: the order a sorted list must agree with.
QStringList SortCommandOrder(const QStringList& names, const QString& locale) {
  QProcess sort;
  // LC_ALL is set for the child process alone, so the test's own environment, which the list
  // reads, is not touched.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LC_ALL"), locale);
  sort.setProcessEnvironment(env);
  sort.start(QStringLiteral("sort"), {QStringLiteral("-f")});
  // The framework turns an exception into a failure of the test. An empty result would also fail
  // the comparison, but without saying that the command was at fault.
  if (!sort.waitForStarted()) throw std::runtime_error("sort did not start");
  sort.write((names.join('\n') + '\n').toUtf8());
  // sort prints nothing until its input ends; with the channel left open the wait below would run
  // into its time limit.
  sort.closeWriteChannel();
  if (!sort.waitForFinished() || sort.exitCode() != 0) throw std::runtime_error("sort failed");
  // The output ends with a newline, and splitting there would leave one empty row at the end.
  return QString::fromUtf8(sort.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// Rows compared case ties aside: rows equal but for case may stand in either
// order, in the list as in `sort`'s output.
QStringList CaseFolded(const QStringList& rows) {
  QStringList folded;
  for (const QString& row : rows) folded << row.toUpper();
  return folded;
}

// A sorted list orders its rows as the C library collates them for the
// user's LC_COLLATE (LC_ALL over LC_COLLATE over LANG), without regard to
// case, which is the order `sort -f` prints under that locale: Latin before
// Cyrillic under Russian too, accented letters beside their base letters. The
// interface language (LANGUAGE, LC_MESSAGES) has no say. Rows equal but for
// case keep the order of adding; the prefix search folds case in every script.
TEST_F(DialogTest, SortedListCollatesAsSortDoes) {
  // Mixes scripts, accents, digits and punctuation, on which locales and plain code point order
  // differ. The case pairs come in both orders: "Zebra" before "zebra", but "борщ" before "Борщ",
  // so neither case can win by rule instead of by order of adding.
  const QStringList added = {
      "Zebra", "яблоко",       "Äpfel",       "борщ",        "apple", "Éclair", "eclair", "Борщ",
      "ёлка",  "Ель",          "Öl",          "oil",         "Ärger", "arg",    "Straße", "strasse",
      "Ωμέγα", "container 10", "container 9", "Container 1", "key_1", "key-2",  "Я",      "zebra"};
  // locale is the one that must win in each row: LC_ALL by itself, LC_COLLATE over LANG, LANG by
  // itself, and LC_ALL over both others.
  const struct {
    const char* locale;
    const char* lcAll;  // each null: unset
    const char* lcCollate;
    const char* lang;
    const char* language;  // the interface language, which must not matter
    const char* lcMessages;
  } cases[] = {
      {"en_US.UTF-8", "en_US.UTF-8", nullptr, nullptr, "ru", nullptr},
      {"ru_RU.UTF-8", nullptr, "ru_RU.UTF-8", "en_US.UTF-8", "en", "en_US.UTF-8"},
      {"de_DE.UTF-8", nullptr, nullptr, "de_DE.UTF-8", "ru_RU.UTF-8", "ru_RU.UTF-8"},
      {"ru_RU.UTF-8", "ru_RU.UTF-8", "de_DE.UTF-8", "en_US.UTF-8", nullptr, nullptr},
  };
  // Null means that the variable is unset for the row, not set to an empty string, so nothing from
  // the user's session leaks in.
  auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " from LC_ALL=" + (c.lcAll ? c.lcAll : "") +
                 " LC_COLLATE=" + (c.lcCollate ? c.lcCollate : "") +
                 " LANG=" + (c.lang ? c.lang : ""));
    // A locale the system lacks would collate as "C" on both sides and agree
    // for no reason; the test command generates these.
    locale_t installed = newlocale(LC_COLLATE_MASK, c.locale, nullptr);
    ASSERT_NE(installed, nullptr) << c.locale << " is not generated";
    freelocale(installed);
    ordavik::testkit::ScopedEnv lcAll("LC_ALL", value(c.lcAll));
    ordavik::testkit::ScopedEnv lcCollate("LC_COLLATE", value(c.lcCollate));
    ordavik::testkit::ScopedEnv lang("LANG", value(c.lang));
    ordavik::testkit::ScopedEnv language("LANGUAGE", value(c.language));
    ordavik::testkit::ScopedEnv lcMessages("LC_MESSAGES", value(c.lcMessages));
    // Comes after the variables are set, because the list takes its locale at the start of a fill.
    dlg.m_sorted.ResetContent();
    DWORD data = 0;
    // The data stored with a row is its index in added, which lets the check below find the
    // original text of a row after sorting.
    for (const QString& name : added)
      dlg.m_sorted.SetItemData(dlg.m_sorted.AddString(name.toStdU16String().c_str()), data++);
    const QStringList rows = SortedRows(dlg.m_sorted);
    const QStringList expected = SortCommandOrder(added, QString::fromLatin1(c.locale));
    ASSERT_EQ(rows.size(), added.size());
    EXPECT_EQ(CaseFolded(rows), CaseFolded(expected))
        << "list:\n"
        << rows.join('\n').toStdString() << "\nsort -f:\n"
        << expected.join('\n').toStdString();
    // Latin before Cyrillic in every one of these locales, Russian included.
    EXPECT_LT(rows.indexOf("Zebra"), rows.indexOf("Борщ"));
    // Each row kept its own value wherever it landed; rows equal but for
    // case kept the order of adding.
    for (int i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(added[static_cast<int>(dlg.m_sorted.GetItemData(i))], rows[i]);
    }
    EXPECT_EQ(rows.indexOf("Zebra") + 1, rows.indexOf("zebra"));
    EXPECT_EQ(rows.indexOf("борщ") + 1, rows.indexOf("Борщ"));
    // The search starts at the top with -1 and finds a row by its beginning, in another case than
    // the row has. "argh" finds nothing although "arg" is there, as the prefix is longer than that
    // row.
    EXPECT_EQ(dlg.m_sorted.FindString(-1, u"ΩΜΈ"), static_cast<int>(rows.indexOf("Ωμέγα")));
    EXPECT_EQ(dlg.m_sorted.FindString(-1, u"ärg"), static_cast<int>(rows.indexOf("Ärger")));
    EXPECT_EQ(dlg.m_sorted.FindString(-1, u"ЁЛ"), static_cast<int>(rows.indexOf("ёлка")));
    EXPECT_EQ(dlg.m_sorted.FindString(-1, u"argh"), LB_ERR);
  }
}

// The collate locale is read once per fill: a change of the environment in
// the middle of a fill leaves the rest of that fill in the order it began
// with, and the next fill takes the new one.
TEST_F(DialogTest, SortedListReadsTheLocaleOncePerFill) {
  // The fill begins under "C" and gets its first row there. The second row is added under English
  // but still sorted as "C" does, and only after ResetContent does the English order apply to the
  // same two names.
  ordavik::testkit::ScopedEnv lcAll("LC_ALL", "C");
  dlg.m_sorted.ResetContent();
  dlg.m_sorted.AddString(u"Äpfel");
  {
    ordavik::testkit::ScopedEnv english("LC_ALL", "en_US.UTF-8");
    dlg.m_sorted.AddString(u"Zebra");
    // "C" collates by code point: Ä after Z.
    EXPECT_EQ(SortedRows(dlg.m_sorted), QStringList({"Zebra", "Äpfel"}));
    dlg.m_sorted.ResetContent();
    dlg.m_sorted.AddString(u"Äpfel");
    dlg.m_sorted.AddString(u"Zebra");
    EXPECT_EQ(SortedRows(dlg.m_sorted), QStringList({"Äpfel", "Zebra"}));
  }
}

TEST_F(DialogTest, SelectStringPrefixWithoutCaseAndWrapping) {
  for (const char16_t* n : {u"Crypto-Pro GOST", u"softhsm2", u"crypto-pro HSM", u"opensc"})
    dlg.m_plain.AddString(n);
  struct Case {
    int after;
    const char16_t* prefix;
    int expected;
  };
  // The search starts after the given row and wraps. After 0, "crypto-pro" finds row 2; after 2,
  // "crypto" passes row 3 and comes round to 0; after 3, "o" goes through the whole list and ends
  // at row 3 itself. An empty prefix matches the first row looked at.
  const Case cases[] = {
      {-1, u"Crypto-Pro", 0}, {-1, u"CRYPTO-PRO", 0}, {0, u"crypto-pro", 2}, {2, u"crypto", 0},
      {-1, u"SoftHSM", 1},    {-1, u"none", LB_ERR},  {3, u"o", 3},          {-1, u"", 0},
  };
  for (const Case& c : cases) {
    // Clears the selection left by the row before, so a failed search can be told by GetCurSel
    // too, which must then still be LB_ERR.
    dlg.m_plain.SetCurSel(-1);
    EXPECT_EQ(dlg.m_plain.SelectString(c.after, c.prefix), c.expected)
        << c.after << " " << QString::fromUtf16(c.prefix).toStdString();
    EXPECT_EQ(dlg.m_plain.GetCurSel(), c.expected);
  }
  EXPECT_EQ(dlg.plainSelChanges, 0);
}

TEST_F(DialogTest, OnlyUserSelectionsNotify) {
  for (const char16_t* n : {u"one", u"two", u"three"}) dlg.m_plain.AddString(n);
  // Three ways in which the program itself changes the selection, including clearing it. A
  // notification from one of them would run the handler as if the user had clicked.
  dlg.m_plain.SetCurSel(1);
  dlg.m_plain.SelectString(-1, u"thr");
  dlg.m_plain.SetCurSel(-1);
  EXPECT_EQ(dlg.plainSelChanges, 0);
  auto* list = Control<QListWidget>(kPlain);
  // Sent to the viewport, since item rectangles are in its coordinates and it is the widget that
  // gets a list's mouse events.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    list->visualItemRect(list->item(0)).center());
  EXPECT_EQ(dlg.plainSelChanges, 1);
  EXPECT_EQ(dlg.m_plain.GetCurSel(), 0);

  // The user moves a single selection but cannot clear it: Ctrl+click on the
  // selected row and a click below the last row keep it, and say nothing.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                    list->visualItemRect(list->item(0)).center());
  EXPECT_EQ(dlg.m_plain.GetCurSel(), 0);
  const QRect last = list->visualItemRect(list->item(2));
  // Makes sure there is blank space below the last row. With a larger font the point could fall
  // outside the viewport, and the click would then prove nothing.
  ASSERT_LT(last.bottom() + 5, list->viewport()->height());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    QPoint(last.center().x(), last.bottom() + 5));
  EXPECT_EQ(dlg.m_plain.GetCurSel(), 0);
  EXPECT_EQ(dlg.plainSelChanges, 1);
}

// ---- colours
// ------------------------------------------------------------------------------------------

TEST_F(DialogTest, CtlColorAtPaintTimeColoursOneControl) {
  // Paints the dialog anew on each call, which makes the layer ask for the colours again, then
  // counts the pixels of exactly that colour inside the control's rectangle. Blended pixels at the
  // edges of letters do not count.
  auto countColour = [&](int id, QColor colour) {
    QImage image = ut::RenderWindow(dlg);
    QRect r = ut::ControlWidget(dlg, id)->geometry();
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x)
        if (QColor(image.pixel(x, y)) == colour) ++n;
    return n;
  };
  const QColor red(255, 0, 0), green(0, 255, 0);
  dlg.m_color = RGB(255, 0, 0);
  dlg.colorAsks = 0;
  EXPECT_GT(countColour(kColored, red), 0);
  EXPECT_GT(dlg.colorAsks, 0);
  // Gives the other label the same letters as the coloured one, so that the lack of red there is
  // due to the colour and not to the text.
  Control<QLabel>(kLabel)->setText("MMMMMMMM");
  EXPECT_EQ(countColour(kLabel, red), 0);
  // The colour is changed without telling the control. The next paint has to pick it up, which
  // shows that no colour is kept from the paint before.
  dlg.m_color = RGB(0, 255, 0);
  EXPECT_GT(countColour(kColored, green), 0);
  EXPECT_EQ(countColour(kColored, red), 0);
}

// ---- message boxes, help, exceptions ------------------------------------------------------------

TEST(MessageBox, ButtonsDefaultIconAndAnswer) {
  struct Case {
    UINT type;
    int answer;
    QStringList buttons;
    QString def;
    int icon;
  };
  // The first and the fourth row name no icon: a box with OK alone then shows the warning and a
  // Yes/No box the question. MB_DEFBUTTON2 moves the default to the second button, and the answer
  // is the button pressed, not the default.
  const Case cases[] = {
      {MB_OK, IDOK, {"OK"}, "OK", MB_ICONWARNING},
      {MB_YESNO | MB_ICONWARNING, IDYES, {"&Yes", "&No"}, "&Yes", MB_ICONWARNING},
      {MB_YESNO | MB_ICONWARNING, IDNO, {"&Yes", "&No"}, "&Yes", MB_ICONWARNING},
      {MB_YESNO | MB_DEFBUTTON2, IDNO, {"&Yes", "&No"}, "&No", MB_ICONQUESTION},
      {MB_OKCANCEL | MB_ICONSTOP, IDCANCEL, {"OK", "Cancel"}, "OK", MB_ICONSTOP},
  };
  for (const Case& c : cases) {
    // Has to exist before the box opens, because AfxMessageBox does not return until something
    // inside its modal loop has answered it.
    ut::BoxAnswerer answer(c.answer);
    EXPECT_EQ(AfxMessageBox(u"Warning: line one\nline two", c.type), c.answer);
    const ut::BoxSeen& s = answer.Seen();
    ASSERT_TRUE(s.appeared);
    EXPECT_EQ(s.text, "Warning: line one\nline two");
    EXPECT_EQ(s.buttons, c.buttons);
    EXPECT_EQ(s.defaultButton, c.def);
    EXPECT_EQ(s.icon, c.icon);
    EXPECT_EQ(s.caption, "test_ui");
  }
  Language ru("ru");
  ut::BoxAnswerer answer(IDNO);
  EXPECT_EQ(AfxMessageBox(u"?", MB_YESNO), IDNO);
  EXPECT_EQ(answer.Seen().buttons, QStringList({"&Да", "&Нет"}));
}

// A box without a Cancel button has to be answered with one of its buttons:
// Esc and the window's close leave it open (Qt alone would take them as No).
TEST(MessageBox, YesNoBoxIgnoresEscapeAndClose) {
  // Counts the timer ticks that found the box open. Each tick does one step and the next one looks
  // at the result: Esc, then a check and close(), then a check and the click on Yes.
  int phase = 0;
  bool openAfterEscape = false, openAfterClose = false;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    switch (phase++) {
      case 0:
        // To the focused button when there is one (Esc travels up to the
        // box from there), else to the box itself.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : box,
                        Qt::Key_Escape);
        break;
      case 1:
        openAfterEscape = box->isVisible();
        box->close();
        break;
      default:
        openAfterClose = box->isVisible();
        // Stopped before the click that ends the box, so no further tick acts on it.
        timer.stop();
        for (QAbstractButton* button : box->buttons()) {
          if (button->text() == QStringLiteral("&Yes")) button->click();
        }
    }
  });
  timer.start(10);
  EXPECT_EQ(AfxMessageBox(u"Which one?", MB_YESNO | MB_ICONWARNING), IDYES);
  EXPECT_TRUE(openAfterEscape);
  EXPECT_TRUE(openAfterClose);
  // A box that Esc or close() had ended would not have reached the third step.
  EXPECT_GE(phase, 3);
}

// The caption is the name the program was started under, without its
// extension: the test starts itself again under another name.
TEST(MessageBox, CaptionFollowsProgramFileName) {
  // This branch runs in the child process. The variable marks it, and returning here keeps the
  // child from starting a child of its own.
  if (qEnvironmentVariableIsSet("ORDAVIK_UI_CAPTION_CHILD")) {
    ut::BoxAnswerer answer(IDOK);
    EXPECT_EQ(AfxMessageBox(u"child"), IDOK);
    ASSERT_TRUE(answer.Seen().appeared);
    // The caption goes to the parent through standard output; the brackets let the parent match
    // the whole name and not just a part.
    std::printf("CAPTION=[%s]\n", answer.Seen().caption.toUtf8().constData());
    return;
  }
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString copy = dir.filePath("Renamed Probe.exe");
  // A link and not a copy: the file behind it is still the test program, so the expected caption
  // can come only from the name used for the start. "Renamed Probe.exe" must give "Renamed Probe".
  ASSERT_TRUE(QFile::link(QFileInfo("/proc/self/exe").canonicalFilePath(), copy));
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("ORDAVIK_UI_CAPTION_CHILD", "1");
  env.insert("QT_QPA_PLATFORM", "offscreen");
  child.setProcessEnvironment(env);
  // Runs this one test in the child, so an exit code of 0 means that the child's own checks on the
  // box passed.
  child.start(copy, {"--gtest_filter=MessageBox.CaptionFollowsProgramFileName"});
  ASSERT_TRUE(child.waitForFinished(120000));
  const QString out = QString::fromUtf8(child.readAllStandardOutput());
  EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
  EXPECT_TRUE(out.contains("CAPTION=[Renamed Probe]")) << out.toStdString();
}

TEST_F(DialogTest, F1ShowsHelpFailureInTheUserLanguage) {
  for (auto [lang, text] : {std::pair{"en", "Failed to launch help."},
                            std::pair{"ru", "Не удалось запустить справку."}}) {
    Language l(lang);
    // The box of the round before took the activation, and without an active window there is no
    // focus widget to send F1 to.
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    ut::BoxAnswerer answer(IDOK);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
    ASSERT_TRUE(answer.Seen().appeared) << lang;
    EXPECT_EQ(answer.Seen().text, QString::fromUtf8(text));
    EXPECT_EQ(answer.Seen().caption, "test_ui");
  }
}

TEST(Handlers, ExceptionIsShownAndDialogStaysOpen) {
  ProbeDlg d;
  d.throwOnOther = true;
  INT_PTR r = ut::RunModal(d, [&] {
    // Created inside the running dialog, so it answers the error box that the click opens. The
    // click returns after that box is closed, which is why the checks can follow it directly.
    ut::BoxAnswerer answer(IDOK);
    QTest::mouseClick(ut::ControlWidget(d, kOther), Qt::LeftButton);
    ASSERT_TRUE(answer.Seen().appeared);
    EXPECT_TRUE(answer.Seen().text.contains("An unexpected error occurred."));
    EXPECT_TRUE(answer.Seen().text.contains("probe failure"));
    EXPECT_EQ(answer.Seen().icon, static_cast<int>(MB_ICONSTOP));
    EXPECT_TRUE(d.GetSafeQWidget()->isVisible());
    // The wait cursor set in OnOther must be gone both on the screen and in the depth count,
    // though the handler was left by an exception.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(AfxGetApp()->WaitCursorDepth(), 0);
    // Ends the modal loop and also shows that the dialog still takes clicks after the error.
    QTest::mouseClick(ut::ControlWidget(d, IDOK), Qt::LeftButton);
  });
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(d.otherClicks, 1);
}

TEST(WaitCursor, NestsAndIsTakenAway) {
  auto shown = [] {
    return QApplication::overrideCursor() &&
           QApplication::overrideCursor()->shape() == Qt::WaitCursor;
  };
  EXPECT_FALSE(shown());
  // The depth is 1 here and 2 inside the block; the end of the block takes it back to 1, so the
  // cursor stays, and the first EndWaitCursor brings it to 0 and removes it. One end too many must
  // leave 0 and not -1, or the next begin would show nothing.
  AfxGetApp()->BeginWaitCursor();
  {
    CWaitCursor inner;
    EXPECT_TRUE(shown());
    EXPECT_EQ(AfxGetApp()->WaitCursorDepth(), 2);
    ut::BoxAnswerer answer(IDOK);
    AfxMessageBox(u"pause");
    EXPECT_TRUE(shown());  // back after the box
  }
  EXPECT_TRUE(shown());
  AfxGetApp()->EndWaitCursor();
  EXPECT_FALSE(shown());
  AfxGetApp()->EndWaitCursor();  // an extra end changes nothing
  EXPECT_EQ(AfxGetApp()->WaitCursorDepth(), 0);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// ---- the owner of a modal window
// ------------------------------------------------------------------------

// The active layer box, when one is open and shown.
QMessageBox* OpenBox() {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  return box != nullptr && box->isVisible() ? box : nullptr;
}

// A box over a box: each disables its own owner while it is open and enables
// only what it disabled. The outer box (owner: the main window) disables the
// dialog; the inner one (owner: the outer box, the innermost modal window)
// disables the outer box and leaves the dialog to the outer box's guard.
TEST_F(DialogTest, NestedBoxesEachDisableTheirOwnerAndRestoreOnlyThat) {
  // Makes the dialog the owner of boxes that name none. It has to be undone before the test ends,
  // as theApp is global and outlives the fixture's dialog.
  theApp.m_pMainWnd = &dlg;
  QWidget* edit = Control<QLineEdit>(kEdit);
  edit->setFocus();
  // Which of the three windows were enabled at one moment. The values are taken inside the modal
  // loops and checked after both boxes are closed.
  struct State {
    bool dialog = true, outer = false, inner = false;
  };
  State duringOuter, duringInner, afterInner;
  int innerAnswer = 0;
  QTimer outerTimer;
  QObject::connect(&outerTimer, &QTimer::timeout, [&] {
    QMessageBox* outer = OpenBox();
    if (outer == nullptr) return;
    // Stopped before the inner box opens: that box runs its own event loop, in which this timer
    // would fire again and take the inner box for the outer one.
    outerTimer.stop();
    duringOuter = {w->isEnabled(), outer->isEnabled(), false};
    QTimer innerTimer;
    QObject::connect(&innerTimer, &QTimer::timeout, [&] {
      QMessageBox* inner = OpenBox();
      // Until the inner box is shown, the active modal window is still the outer one, so this tick
      // waits for the next.
      if (inner == nullptr || inner == outer) return;
      innerTimer.stop();
      duringInner = {w->isEnabled(), outer->isEnabled(), inner->isEnabled()};
      inner->defaultButton()->click();
    });
    innerTimer.start(5);
    // Blocks until the inner timer has pressed the default button. That is why innerTimer can be a
    // local of this lambda and why the state after the inner box can be read on the next line.
    innerAnswer = AfxMessageBox(u"inner", MB_OKCANCEL);
    afterInner = {w->isEnabled(), outer->isEnabled(), false};
    outer->defaultButton()->click();
  });
  outerTimer.start(5);
  EXPECT_EQ(AfxMessageBox(u"outer", MB_OKCANCEL), IDOK);
  theApp.m_pMainWnd = nullptr;

  EXPECT_EQ(innerAnswer, IDOK);
  EXPECT_FALSE(duringOuter.dialog);
  EXPECT_TRUE(duringOuter.outer);
  EXPECT_FALSE(duringInner.dialog);
  EXPECT_FALSE(duringInner.outer);
  EXPECT_TRUE(duringInner.inner);
  EXPECT_FALSE(afterInner.dialog);  // still the outer box's to enable
  EXPECT_TRUE(afterInner.outer);
  EXPECT_TRUE(w->isEnabled());
  // The dialog must be active again before its focus is checked, and activation arrives through
  // the event loop.
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  EXPECT_EQ(QApplication::focusWidget(), edit);
}

// A window the program disabled itself stays disabled after a box over it;
// a box over a control disables the control's dialog; a focus control that
// went away while the box was open leaves the focus on the first Tab stop.
TEST_F(DialogTest, BoxOwnerGuardRestoresOnlyWhatItDisabled) {
  dlg.EnableWindow(FALSE);
  {
    ut::BoxAnswerer answer(IDOK);
    EXPECT_EQ(dlg.MessageBox(u"over a disabled window"), IDOK);
    EXPECT_TRUE(answer.Seen().appeared);
  }
  EXPECT_FALSE(dlg.IsWindowEnabled());
  dlg.EnableWindow(TRUE);
  // The box left no window active (a disabled one cannot be).
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));

  QWidget* other = Control<QPushButton>(kOther);
  other->setFocus();
  bool dialogEnabled = true, boxEnabled = false;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    QMessageBox* box = OpenBox();
    if (box == nullptr) return;
    timer.stop();
    dialogEnabled = w->isEnabled();
    boxEnabled = box->isEnabled();
    // Hides the control that had the focus while the box is open, so the focus cannot go back to
    // it. The edit, the first Tab stop, is expected to get it instead.
    other->hide();
    box->defaultButton()->click();
  });
  timer.start(5);
  EXPECT_EQ(dlg.GetDlgItem(kGo)->MessageBox(u"over a control"), IDOK);
  EXPECT_FALSE(dialogEnabled);
  EXPECT_TRUE(boxEnabled);
  EXPECT_TRUE(dlg.IsWindowEnabled());
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  EXPECT_EQ(QApplication::focusWidget(), Control<QLineEdit>(kEdit));
  other->show();
}

// ---- file chooser
// -----------------------------------------------------------------------------------

// A name typed without an extension gets ".cer" before the capacity is
// checked; one with an extension (a dot in its folder's name does not count)
// is kept as typed.
TEST(FileDialog, SettingsTypedNameAndCapacity) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(QDir(dir.path()).mkdir("with.dot"));
  const QString typed = dir.filePath("chosen");
  const QString start = dir.filePath("start.cer");
  struct Case {
    QString typed;
    DWORD capacity;
    bool cancel;
    INT_PTR result;
    QString path;
  };
  // The capacity counts the terminating null, so a path of 20 characters needs 21.
  const auto fit = [](const QString& path) { return static_cast<DWORD>(path.size() + 1); };
  // The two rows with fit() lie on either side of the limit: with room for the name, ".cer" and
  // the terminator the choice is taken; with one unit less the result is IDCANCEL and the start
  // path stays. A name that ends in a dot counts as having an extension.
  const Case cases[] = {
      {.typed = typed, .capacity = 262, .cancel = false, .result = IDOK, .path = typed + ".cer"},
      {.typed = typed, .capacity = 262, .cancel = true, .result = IDCANCEL, .path = start},
      {.typed = typed,
       .capacity = fit(typed + ".cer"),
       .cancel = false,
       .result = IDOK,
       .path = typed + ".cer"},
      {.typed = typed,
       .capacity = fit(typed + ".cer") - 1,
       .cancel = false,
       .result = IDCANCEL,
       .path = start},
      {.typed = typed + ".der",
       .capacity = 262,
       .cancel = false,
       .result = IDOK,
       .path = typed + ".der"},
      {.typed = typed + ".", .capacity = 262, .cancel = false, .result = IDOK, .path = typed + "."},
      {.typed = dir.filePath("with.dot/chosen"),
       .capacity = 262,
       .cancel = false,
       .result = IDOK,
       .path = dir.filePath("with.dot/chosen.cer")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString() + " in " + std::to_string(c.capacity));
    // Used for input and output: the chooser takes its first name from here and writes the chosen
    // path back. The zeros end the start path after the copy.
    WCHAR name[262] = {};
    const std::u16string startName = start.toStdU16String();
    std::copy(startName.begin(), startName.end(), name);
    CFileDialog fd(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
    // The list holds pairs of display text and pattern, separated by nulls and ended by two of
    // them; the second comes from the literal's own terminator.
    fd.m_ofn.lpstrFilter = u"*.cer\0*.cer\0";
    fd.m_ofn.lpstrDefExt = u"cer";
    fd.m_ofn.lpstrFile = name;
    // May be smaller than the real array, which lets one buffer serve for the tests of the limit.
    fd.m_ofn.nMaxFile = c.capacity;
    ut::ChooserAnswerer answer(c.typed, c.cancel);
    EXPECT_EQ(fd.DoModal(), c.result);
    ASSERT_TRUE(answer.Seen().appeared);
    EXPECT_EQ(answer.Seen().nameFilters, QStringList{"*.cer (*.cer)"});
    EXPECT_EQ(answer.Seen().defaultSuffix, "cer");
    EXPECT_EQ(answer.Seen().initialName, "start.cer");
    EXPECT_TRUE(answer.Seen().acceptOpen);
    EXPECT_EQ(Q(fd.GetPathName()), c.path);
  }
}

// ---- the layer's own texts, every language's

TEST(LayerTexts, EveryLanguageHasEveryText) {
  for (const ordavik::win32::ProgramLanguage& language : ordavik::win32::ProgramLanguages()) {
    EXPECT_EQ(ut::MissingLayerTexts(language.id), 0u) << language.tag;
  }
  // A check on the check: if the count were zero for whatever id is asked, the loop above would
  // prove nothing.
  EXPECT_GT(ut::MissingLayerTexts(1031), 0u) << "a language the program does not speak";
}

// ---- Qt's own texts
// ------------------------------------------------------------------------------------

struct ToolkitTextsCase {
  const char* name;
  const char* language;  // LANGUAGE
  QStringList labels;    // the chooser's, in creation order
  QStringList buttons;
  QStringList menu;  // a line edit's context menu, separators left out
};

class ToolkitTexts : public ::testing::TestWithParam<ToolkitTextsCase> {
 protected:
  // Later tests see Qt's texts as the tests' English session has them.
  void TearDown() override { EXPECT_TRUE(ut::InstallToolkitTranslations()); }
};

TEST_P(ToolkitTexts, ChooserAndEditMenuFollowTheUserLanguage) {
  const ToolkitTextsCase& c = GetParam();
  Language language(c.language);
  // Has to follow the change of LANGUAGE, since Qt's texts are installed for the language set at
  // that moment.
  ASSERT_TRUE(ut::InstallToolkitTranslations());

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  WCHAR name[262] = {};
  const std::u16string start = dir.filePath("start.cer").toStdU16String();
  std::copy(start.begin(), start.end(), name);
  CFileDialog fd(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
  fd.m_ofn.lpstrFilter = u"*.cer\0*.cer\0";
  fd.m_ofn.lpstrFile = name;
  fd.m_ofn.nMaxFile = 262;
  // Types no name and cancels; this test is about the texts the chooser shows, which are recorded
  // while it is open.
  ut::ChooserAnswerer answer(QString(), true);
  EXPECT_EQ(fd.DoModal(), IDCANCEL);
  ASSERT_TRUE(answer.Seen().appeared);
  EXPECT_EQ(answer.Seen().labels, c.labels);
  EXPECT_EQ(answer.Seen().buttons, c.buttons);
  ASSERT_TRUE(QDir().mkpath(ORDAVIK_SCREENSHOT_DIR));
  EXPECT_TRUE(answer.Seen().picture.save(QStringLiteral(ORDAVIK_SCREENSHOT_DIR "/file-chooser-") +
                                         c.name + QStringLiteral(".png")));

  QLineEdit edit(QStringLiteral("text"));
  edit.selectAll();
  // createStandardContextMenu leaves the menu to the caller, so it is deleted here.
  std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
  ASSERT_NE(menu, nullptr);
  QStringList menuTexts;
  for (const QAction* action : menu->actions())
    if (!action->isSeparator()) menuTexts << action->text();
  EXPECT_EQ(menuTexts, c.menu);
}

// In the menu rows a tab separates the text from its shortcut, as Qt stores both in one string.
// The row's name becomes part of the test's name and of the picture's file name, so it must be
// plain letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Languages, ToolkitTexts,
    ::testing::Values(ToolkitTextsCase{"en",
                                       "en",
                                       {"Look in:", "File &name:", "Files of type:"},
                                       {"&Open", "Cancel"},
                                       {"&Undo\tCtrl+Z", "&Redo\tCtrl+Y", "Cu&t\tCtrl+X",
                                        "&Copy\tCtrl+C", "&Paste\tCtrl+V", "Delete",
                                        "Select All\tCtrl+A"}},
                      ToolkitTextsCase{"ru",
                                       "ru_RU",
                                       {"Перейти к:", "&Имя файла:", "Типы файлов:"},
                                       {"&Открыть", "Отмена"},
                                       {"&Отменить действие\tCtrl+Z", "&Повторить действие\tCtrl+Y",
                                        "&Вырезать\tCtrl+X", "&Копировать\tCtrl+C",
                                        "В&ставить\tCtrl+V", "Удалить", "Выделить всё\tCtrl+A"}}),
    [](const auto& param) { return std::string(param.param.name); });

class ChooserFilter : public ::testing::Test {
 protected:
  // Later tests see Qt's texts as the tests' English session has them.
  void TearDown() override { EXPECT_TRUE(ut::InstallToolkitTranslations()); }
};

// The chooser's list of file types reads "*.cer", the filter's display text,
// in each language, as the widget shows it.
TEST_F(ChooserFilter, ListShowsTheDisplayTextAlone) {
  for (const char* lang : {"en", "ru_RU"}) {
    SCOPED_TRACE(lang);
    Language language(lang);
    ASSERT_TRUE(ut::InstallToolkitTranslations());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    WCHAR name[262] = {};
    const std::u16string start = dir.filePath("start.cer").toStdU16String();
    std::copy(start.begin(), start.end(), name);
    CFileDialog fd(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
    fd.m_ofn.lpstrFilter = u"*.cer\0*.cer\0";
    fd.m_ofn.lpstrFile = name;
    fd.m_ofn.nMaxFile = 262;
    ut::ChooserAnswerer answer(QString(), true);
    EXPECT_EQ(fd.DoModal(), IDCANCEL);
    ASSERT_TRUE(answer.Seen().appeared);
    // The name filter itself is "*.cer (*.cer)", as FileDialog's test above expects; this is about
    // what the user sees in the list, where the part in brackets must be gone.
    EXPECT_EQ(answer.Seen().filterShown, QStringList{"*.cer"});
  }
}

// ---- message routing
// ----------------------------------------------------------------------------------

TEST_F(DialogTest, CommandsRouteThroughTheMapChain) {
  // A command message carries the control's id in the low 16 bits and the notification code above
  // them, so this is the same message as a click on Go.
  dlg.SendMessage(WM_COMMAND, kGo | (WPARAM{BN_CLICKED} << 16));
  EXPECT_EQ(dlg.goClicks, 1);
  // A message without a handler in the chain gives 0.
  EXPECT_EQ(dlg.SendMessage(WM_QUERYDRAGICON), 0);
  dlg.SendMessage(WM_COMMAND, IDCANCEL);  // the base dialog's map
  EXPECT_EQ(dlg.cancels, 1);
  EXPECT_FALSE(w->isVisible());
}

// The Qt platforms a start tries, as Qt itself chooses them: an argument
// over QT_QPA_PLATFORM over the session (Wayland first, then X11).
TEST(PlatformStart, PlatformsToTryFollowQtsChoice) {
  using ordavik::ui::detail::PlatformsToTry;
  using List = QList<QByteArray>;
  // The rows go from the session alone to QT_QPA_PLATFORM and then to an argument, which wins over
  // both. An empty variable counts as unset, the empty entry between two semicolons is dropped,
  // and "-platform" without a value is passed over, which leaves "xcb".
  const struct {
    const char* qpa;  // each null: unset
    const char* waylandDisplay;
    const char* sessionType;
    std::vector<const char*> args;  // after the program's name
    List tried;
  } cases[] = {
      {nullptr, "wayland-0", nullptr, {}, {"wayland", "xcb"}},
      {nullptr, nullptr, "wayland", {}, {"wayland", "xcb"}},
      {nullptr, nullptr, "x11", {}, {"xcb"}},
      {"", nullptr, nullptr, {}, {"xcb"}},
      {"wayland", nullptr, nullptr, {}, {"wayland"}},
      {"wayland-egl:foo;;xcb", "wayland-0", nullptr, {}, {"wayland-egl:foo", "xcb"}},
      {"xcb", "wayland-0", nullptr, {"-platform", "offscreen"}, {"offscreen"}},
      {nullptr, "wayland-0", nullptr, {"--platform", "vnc;minimal"}, {"vnc", "minimal"}},
      {nullptr, nullptr, nullptr, {"-platform"}, {"xcb"}},
  };
  auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
  for (const auto& c : cases) {
    ordavik::testkit::ScopedEnv qpa("QT_QPA_PLATFORM", value(c.qpa));
    ordavik::testkit::ScopedEnv wayland("WAYLAND_DISPLAY", value(c.waylandDisplay));
    ordavik::testkit::ScopedEnv session("XDG_SESSION_TYPE", value(c.sessionType));
    // The program's name comes first, as in a real argv.
    std::vector<const char*> argv = {"ordavik"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(PlatformsToTry(static_cast<int>(argv.size()), argv.data()), c.tried)
        << "QT_QPA_PLATFORM=" << (c.qpa ? c.qpa : "(unset)")
        << " WAYLAND_DISPLAY=" << (c.waylandDisplay ? c.waylandDisplay : "(unset)")
        << " XDG_SESSION_TYPE=" << (c.sessionType ? c.sessionType : "(unset)");
  }
  // The list to try keeps a plugin's parameters ("wayland-egl:foo"), but the message to the user
  // cuts them off at the colon.
  EXPECT_EQ(ordavik::ui::detail::NoPlatformStartedLine("ordavik", {"wayland-egl:foo", "xcb"}),
            "ordavik: no window system could be reached (Qt platforms tried: wayland-egl, xcb); "
            "a Wayland session needs the package qt6-wayland, an X11 session a reachable "
            "DISPLAY.");
}

}  // namespace
