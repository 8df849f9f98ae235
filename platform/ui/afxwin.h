// The window toolkit the program is written against: an application object, a
// modal dialog built from a template with data exchange and a message map,
// list-box and static wrappers, message boxes, the file-open chooser, the wait
// cursor, painting contexts and a UTF-16 string class. Inside it is Qt 6
// Widgets; no Qt type appears in this header except the forward-declared
// QWidget that tests reach through GetSafeQWidget.
//
// Threading: everything here belongs to the one UI thread that created the
// QApplication. Nothing is thread-safe.
//
// Start-up: the program defines one global object of a CWinApp subclass; its
// constructor makes it the application. main() registers the program's
// resources and returns AfxWinMain(argc, argv), which creates the QApplication,
// calls InitInstance and, only when that returns TRUE, runs the event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/ui/resource_format.h"
#include "platform/win32/types.h"

class QWidget;

// ---- basic types ------------------------------------------------------------------

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using INT_PTR = std::intptr_t;
using COLORREF = DWORD;  // 0x00BBGGRR

// Opaque handles. An HICON comes from LoadIcon and lives until the process
// ends (shared resource icons are never destroyed); an HCURSOR is the same
// kind of handle. An HBRUSH from OnCtlColor is the layer's token for "the
// default brush of that kind of control"; nothing else is drawn with it. An
// HDC names a CDC for the duration of one paint.
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HDC__;
using HDC = HDC__*;

constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) |
         (static_cast<COLORREF>(b) << 16);
}
constexpr BYTE GetRValue(COLORREF c) { return static_cast<BYTE>(c & 0xFF); }
constexpr BYTE GetGValue(COLORREF c) { return static_cast<BYTE>((c >> 8) & 0xFF); }
constexpr BYTE GetBValue(COLORREF c) { return static_cast<BYTE>((c >> 16) & 0xFF); }

struct RECT {
  LONG left = 0, top = 0, right = 0, bottom = 0;
};
using LPRECT = RECT*;

class CRect : public RECT {
 public:
  CRect() = default;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

// ---- constants ----------------------------------------------------------------------

// Dialog results and message-box answers.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Message-box flags: buttons (low 4 bits), icon, default button.
inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_TYPEMASK = 0xF;
inline constexpr UINT MB_ICONHAND = 0x10;
inline constexpr UINT MB_ICONSTOP = MB_ICONHAND;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONEXCLAMATION = 0x30;
inline constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
inline constexpr UINT MB_ICONASTERISK = 0x40;
inline constexpr UINT MB_ICONMASK = 0xF0;
inline constexpr UINT MB_DEFBUTTON2 = 0x100;
inline constexpr UINT MB_DEFMASK = 0xF00;

// ShowWindow commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;

// List-box results.
inline constexpr int LB_ERR = -1;

// Messages the layer routes through message maps.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_ICONERASEBKGND = 0x0027;
inline constexpr UINT WM_QUERYDRAGICON = 0x0037;
inline constexpr UINT WM_SETICON = 0x0080;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_CTLCOLOR = 0x0019;  // every colour request goes through this one

// WM_SETICON kinds.
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;

// WM_SYSCOMMAND commands.
inline constexpr UINT SC_CLOSE = 0xF060;

// WM_COMMAND notification codes.
inline constexpr UINT BN_CLICKED = 0;
inline constexpr UINT LBN_SELCHANGE = 1;

// nCtlColor of OnCtlColor: which kind of control asks.
inline constexpr UINT CTLCOLOR_EDIT = 1;
inline constexpr UINT CTLCOLOR_LISTBOX = 2;
inline constexpr UINT CTLCOLOR_BTN = 3;
inline constexpr UINT CTLCOLOR_DLG = 4;
inline constexpr UINT CTLCOLOR_STATIC = 6;

// System metrics.
inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;

// The help command F1 sends.
inline constexpr UINT ID_HELP = 57670;

// File chooser flags.
inline constexpr DWORD OFN_OVERWRITEPROMPT = 0x2;
inline constexpr DWORD OFN_HIDEREADONLY = 0x4;

// Common controls.
inline constexpr DWORD ICC_WIN95_CLASSES = 0xFF;
struct INITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
};
// Nothing to prepare on this platform: Qt's widgets need no registration.
// Returns TRUE for a structure of size 8, FALSE otherwise (null, other size).
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc);

// Icon size (SM_CXICON/SM_CYICON: 32); 0 for other indices.
int GetSystemMetrics(int index);

// ---- CString -----------------------------------------------------------------------------

// A UTF-16 string. Converts implicitly to LPCWSTR (valid while the string is
// neither changed nor destroyed).
class CString {
 public:
  CString() = default;
  CString(const WCHAR* text);  // null gives the empty string
  CString(std::u16string text) : m_text(std::move(text)) {}

  operator const WCHAR*() const { return m_text.c_str(); }
  const WCHAR* GetString() const { return m_text.c_str(); }
  const std::u16string& str() const { return m_text; }
  int GetLength() const { return static_cast<int>(m_text.size()); }
  bool IsEmpty() const { return m_text.empty(); }
  void Empty() { m_text.clear(); }

  CString& operator=(const WCHAR* text);
  CString& operator+=(const CString& other);
  friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
  // Case-insensitive comparison (simple case folding of each unit): <0, 0, >0.
  int CompareNoCase(const WCHAR* other) const;

  // Replaces the text with the string-table entry `id` in the user's language
  // and returns TRUE; when no module has the entry, returns FALSE and leaves
  // the text unchanged.
  BOOL LoadString(UINT id);

  // printf-style formatting into this string, for the program's own format
  // strings; it knows their directives and nothing more:
  //   %s  a text argument (CString or const WCHAR*); a null pointer writes
  //       "(null)";
  //   %X  an integer argument of any type, as upper-case hexadecimal of its
  //       low 32 bits (a negative value is taken as its 32-bit pattern, so a
  //       code held in a signed type prints as the DWORD it is);
  //   %%  a percent sign.
  // Each %s and %X uses up the next argument; an argument of the other kind,
  // or none left, writes nothing for it. Any other directive (another
  // conversion, a flag, width, precision or size) is refused: it is copied
  // into the result as it stands, uses up no argument, and a Qt warning
  // names it. A format the layer cannot honour thus shows itself in the text
  // and in the log instead of printing something plausible and wrong, and
  // never stops the program over a string. Any other argument type (a
  // std::u16string, a bool, a pointer to something else) does not compile.
  template <class... Args>
  void Format(const WCHAR* format, const Args&... args) {
    FormatArg list[] = {FormatArg(args)..., FormatArg()};
    FormatV(format, list, sizeof...(Args));
  }
  // Formats with the string-table entry `formatId` as the format (the empty
  // format when it is missing).
  template <class... Args>
  void Format(UINT formatId, const Args&... args) {
    CString fmt;
    fmt.LoadString(formatId);
    Format(fmt.GetString(), args...);
  }

  // One formatting argument, converted from the caller's type. Public only so
  // that Format can build the list; not for other use.
  struct FormatArg {
    enum Kind { None, Text, Integer } kind = None;
    const WCHAR* text = nullptr;
    std::uint64_t value = 0;  // an integer's bits, sign-extended
    FormatArg() = default;
    FormatArg(const CString& v) : kind(Text), text(v.GetString()) {}
    FormatArg(const WCHAR* v) : kind(Text), text(v) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    FormatArg(T v) : kind(Integer), value(static_cast<std::uint64_t>(v)) {}
  };

 private:
  void FormatV(const WCHAR* format, const FormatArg* args, std::size_t count);
  std::u16string m_text;
};

// Copies the string-table entry `id` (user's language) into `buffer` of
// `bufferMax` units: at most bufferMax-1 units and a terminating zero. Returns
// the units copied without the terminator; 0 (and buffer[0] = 0 when
// bufferMax > 0) when the entry is missing.
int AfxLoadString(UINT id, WCHAR* buffer, UINT bufferMax = 256);

// ---- message maps -----------------------------------------------------------------------

class CCmdTarget;
class CWnd;
class CDC;

// What a handler thunk receives: the message and its decoded parts.
struct AFX_MSG {
  UINT message = WM_NULL;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  UINT id = 0;          // WM_COMMAND: the command or control id
  UINT code = 0;        // WM_COMMAND: the notification code
  CDC* dc = nullptr;    // WM_CTLCOLOR, WM_ICONERASEBKGND
  CWnd* wnd = nullptr;  // WM_CTLCOLOR: the control asking (or the dialog)
  UINT ctlColor = 0;    // WM_CTLCOLOR: CTLCOLOR_*
  LRESULT result = 0;   // set by the handler
};

// One entry of a message map: a WM_COMMAND entry matches `message`, `code` and
// `id`; any other entry matches `message` alone. `thunk` calls the handler on
// the target (which is of the class that declared the map).
struct AFX_MSGMAP_ENTRY {
  UINT message;
  UINT code;
  UINT id;
  void (*thunk)(CCmdTarget* target, AFX_MSG& msg);
};

struct AFX_MSGMAP {
  const AFX_MSGMAP* (*baseMap)();   // null for the root
  const AFX_MSGMAP_ENTRY* entries;  // ends with an entry whose thunk is null
};

#define DECLARE_MESSAGE_MAP()                   \
 protected:                                     \
  static const AFX_MSGMAP* GetThisMessageMap(); \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                      \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                                 \
    using ThisClass = theClass;                                                     \
    using TheBaseClass = baseClass;                                                 \
    static const AFX_MSGMAP_ENTRY entries[] = {
#define END_MESSAGE_MAP()                                                    \
  { 0, 0, 0, nullptr }                                                       \
  }                                                                          \
  ;                                                                          \
  static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries}; \
  return &map;                                                               \
  }

#define ON_COMMAND(id, memberFxn)                 \
  {WM_COMMAND, BN_CLICKED, static_cast<UINT>(id), \
   [](CCmdTarget* t, AFX_MSG&) { (static_cast<ThisClass*>(t)->*(memberFxn))(); }},
#define ON_CONTROL(notifyCode, id, memberFxn)                        \
  {WM_COMMAND, static_cast<UINT>(notifyCode), static_cast<UINT>(id), \
   [](CCmdTarget* t, AFX_MSG&) { (static_cast<ThisClass*>(t)->*(memberFxn))(); }},
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)
#define ON_LBN_SELCHANGE(id, memberFxn) ON_CONTROL(LBN_SELCHANGE, id, memberFxn)
// Handler: void OnPaint().
#define ON_WM_PAINT() \
  {WM_PAINT, 0, 0, [](CCmdTarget* t, AFX_MSG&) { static_cast<ThisClass*>(t)->OnPaint(); }},
// Handler: HCURSOR OnQueryDragIcon().
#define ON_WM_QUERYDRAGICON()                                                             \
  {WM_QUERYDRAGICON, 0, 0, [](CCmdTarget* t, AFX_MSG& m) {                                \
     m.result = reinterpret_cast<LRESULT>(static_cast<ThisClass*>(t)->OnQueryDragIcon()); \
   }},
// Handler: void OnSysCommand(UINT nID, LPARAM lParam).
#define ON_WM_SYSCOMMAND()                                                                     \
  {WM_SYSCOMMAND, 0, 0, [](CCmdTarget* t, AFX_MSG& m) {                                        \
     static_cast<ThisClass*>(t)->OnSysCommand(static_cast<UINT>(m.wParam & 0xFFF0), m.lParam); \
   }},
// Handler: HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor).
#define ON_WM_CTLCOLOR()                                                   \
  {WM_CTLCOLOR, 0, 0, [](CCmdTarget* t, AFX_MSG& m) {                      \
     m.result = reinterpret_cast<LRESULT>(                                 \
         static_cast<ThisClass*>(t)->OnCtlColor(m.dc, m.wnd, m.ctlColor)); \
   }},

// ---- CCmdTarget ---------------------------------------------------------------------------

// Base of everything that has a message map. The map of a class is searched
// first, then its base class's map, up to CCmdTarget's (empty) map.
class CCmdTarget {
 public:
  CCmdTarget() = default;
  CCmdTarget(const CCmdTarget&) = delete;
  CCmdTarget& operator=(const CCmdTarget&) = delete;
  virtual ~CCmdTarget() = default;

  // Finds the first entry of this object's map chain that matches `msg` and
  // calls it; returns TRUE when one was found. Exceptions from the handler
  // pass through (the window layer catches them; see CWnd).
  BOOL DispatchToMap(AFX_MSG& msg);

 protected:
  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;

 private:
  // The map entry that would handle `msg`, or null.
  const AFX_MSGMAP_ENTRY* FindMapEntry(const AFX_MSG& msg) const;
};

// ---- CWnd ------------------------------------------------------------------------------

class CDataExchange;
class CDialog;

// A window: the dialog itself or one of its controls. A CWnd is attached to a
// Qt widget while that window exists; an unattached CWnd does nothing (calls
// return 0/FALSE/LB_ERR and change nothing). Control wrappers that the program
// owns (members attached by DDX_Control) are detached when the dialog's window
// is destroyed; the temporary wrappers GetDlgItem hands out belong to the
// dialog and live as long as its window.
class CWnd : public CCmdTarget {
 public:
  CWnd() = default;
  ~CWnd() override;

  // The Qt widget behind this window, or null when not attached. For tests.
  QWidget* GetSafeQWidget() const { return m_widget; }
  // The control id (0 for the dialog).
  int GetDlgCtrlID() const { return m_id; }

  // The control with that id in this dialog: the program's attached member
  // when there is one, otherwise a wrapper owned by the dialog. Null when no
  // such control exists or this window is not created.
  CWnd* GetDlgItem(int id) const;

  // Hides (SW_HIDE) or shows (any other command) the window. Returns TRUE
  // when the window was visible before.
  BOOL ShowWindow(int command);
  // TRUE when this window and its parents are visible.
  BOOL IsWindowVisible() const;
  // Enables or disables input; returns TRUE when it was disabled before.
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const;
  void SetWindowText(const WCHAR* text);
  void GetWindowText(CString& text) const;
  // The client rectangle in pixels: left and top 0.
  void GetClientRect(LPRECT rect) const;
  // TRUE when the (top-level) window is minimised.
  BOOL IsIconic() const;

  // Sets the window's large (big TRUE) or small icon; returns the previous
  // icon of that kind (null at first). The icon is not copied or owned.
  HICON SetIcon(HICON icon, BOOL big);
  HICON GetIcon(BOOL big) const;

  // Sends a message to this window through its message map; messages the map
  // does not handle get the default processing of WM_COMMAND (routed on to
  // the application), WM_SYSCOMMAND (SC_CLOSE becomes IDCANCEL; other
  // commands do nothing), WM_SETICON (wParam ICON_BIG/ICON_SMALL, lParam HICON; result
  // the previous icon), WM_ICONERASEBKGND (wParam an HDC: fills the client
  // area with the window's background colour), WM_QUERYDRAGICON (0), WM_CLOSE
  // (as SC_CLOSE). An exception that escapes a handler is shown in a message
  // box (owner: this window) and the result is 0; the window stays open.
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

  // Runs data exchange: FALSE pushes members into controls, TRUE pulls the
  // controls into members. Always TRUE (no validation exists).
  BOOL UpdateData(BOOL saveAndValidate = TRUE);

  // A message box owned by this window. `caption` null: the application's
  // title. Same flags and answers as AfxMessageBox, without its default icon;
  // this window's dialog is disabled while the box is open.
  int MessageBox(const WCHAR* text, const WCHAR* caption = nullptr, UINT type = MB_OK);

  // Default colour handling: the control's own colours and the layer's
  // default brush token for that kind (never null). Touches nothing in `dc`.
  HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT ctlColor);
  // Default painting: nothing beyond what the toolkit draws itself.
  void OnPaint();
  // Default system command processing (see SendMessage).
  void OnSysCommand(UINT id, LPARAM lParam);
  // Default processing of the message being handled right now (the one whose
  // handler calls Default).
  LRESULT Default();

 protected:
  virtual void DoDataExchange(CDataExchange* dx);
  const AFX_MSGMAP* GetMessageMap() const override;
  static const AFX_MSGMAP* GetThisMessageMap();

 private:
  friend class CDialog;
  friend class CListBox;
  friend class CStatic;
  friend class CWinApp;
  friend struct AfxWindowAccess;
  friend void DDX_Control(CDataExchange* dx, int id, CWnd& control);
  LRESULT DefaultProcessing(AFX_MSG& msg);

  QWidget* m_widget = nullptr;
  int m_id = 0;
  CDialog* m_dialog = nullptr;  // for a control: its dialog
  HICON m_iconBig = nullptr;
  HICON m_iconSmall = nullptr;
  AFX_MSG* m_currentMsg = nullptr;
};

// ---- data exchange --------------------------------------------------------------------

class CDataExchange {
 public:
  CDataExchange(CWnd* dialog, BOOL saveAndValidate)
      : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
  BOOL m_bSaveAndValidate;  // TRUE: controls -> members
  CWnd* m_pDlgWnd;
};

// Attaches `control` to the dialog's control `id` on the first exchange (both
// directions); later exchanges do nothing. An id with no control leaves it
// unattached.
void DDX_Control(CDataExchange* dx, int id, CWnd& control);
// Pull: `value` becomes the control's text. Push: the control's text becomes
// `value`. An id with no control does nothing.
void DDX_Text(CDataExchange* dx, int id, CString& value);

// ---- controls -----------------------------------------------------------------------------

// A static control (text or icon).
class CStatic : public CWnd {};

// A single-selection list box. Sorted list boxes (LBS_SORT) keep their rows in
// case-insensitive order (rows that compare equal keep the order of adding);
// others keep the order of adding. Each row carries a 32-bit value (0 at
// first). Selections the program makes (SetCurSel, SelectString,
// ResetContent, ...) send no LBN_SELCHANGE; a selection the user makes sends
// one when the list box has LBS_NOTIFY. The class adds no data to CWnd, so a
// CWnd from GetDlgItem may be cast to it.
class CListBox : public CWnd {
 public:
  void ResetContent();
  // Adds a row (sorted position or the end); returns its index, LB_ERR when
  // not attached.
  int AddString(const WCHAR* text);
  int GetCount() const;  // LB_ERR when not attached
  // The selected row, or LB_ERR when none is selected.
  int GetCurSel() const;
  // Selects row `index` (-1 clears the selection). Returns LB_ERR for -1 or a
  // bad index (the selection is then cleared for -1, kept otherwise), else
  // the index. Sends no LBN_SELCHANGE.
  int SetCurSel(int index);
  // Selects the first row, searching from the row after `startAfter` (-1: from
  // the top) to the end and then from the top, whose text begins with `prefix`
  // without regard to case. Returns its index, or LB_ERR (selection unchanged)
  // when none matches. Sends no LBN_SELCHANGE.
  int SelectString(int startAfter, const WCHAR* prefix);
  // The same search without selecting.
  int FindString(int startAfter, const WCHAR* prefix) const;
  // The text of row `index` into `text`; nothing for a bad index.
  void GetText(int index, CString& text) const;
  // The row's value (LB_ERR as DWORD for a bad index).
  DWORD GetItemData(int index) const;
  // Sets the row's value; LB_ERR for a bad index, else 0.
  int SetItemData(int index, DWORD data);
};

// ---- painting ---------------------------------------------------------------------------

// A device context. During a colour request it only records the text colour
// the handler sets; during painting it draws on the window. Outside painting, drawing calls do
// nothing and return FALSE.
class CDC {
 public:
  CDC();
  virtual ~CDC();
  CDC(const CDC&) = delete;
  CDC& operator=(const CDC&) = delete;

  // Sets the text colour; returns the previous one (0 at first).
  COLORREF SetTextColor(COLORREF color);
  COLORREF GetTextColor() const { return m_textColor; }
  bool TextColorWasSet() const { return m_textColorSet; }
  // Draws the icon's large (32x32) image with its top-left corner at x, y.
  BOOL DrawIcon(int x, int y, HICON icon);
  // This context as a handle (for WM_ICONERASEBKGND); valid while it lives.
  HDC GetSafeHdc() { return reinterpret_cast<HDC>(this); }
  static CDC* FromHandle(HDC dc) { return reinterpret_cast<CDC*>(dc); }

 protected:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  COLORREF m_textColor = 0;
  bool m_textColorSet = false;
  friend class CWnd;
};

// The painting context of one WM_PAINT. Inside the window's paint (the
// OnPaint handler called by the layer) it paints on the window; elsewhere its
// drawing calls do nothing.
class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* wnd);
  ~CPaintDC() override;
};

// ---- dialogs ---------------------------------------------------------------------------

// A dialog built from a template. DoModal runs it modally; Create shows it
// modelessly (tests). The window exists from the start of DoModal/Create until
// the modal run ends or DestroyWindow; the object may outlive it.
//
// Window behaviour: title bar without close, minimise or maximise buttons;
// fixed client size from the template in dialog units (the dialog font's
// average character width and height: x*w/4, y*h/8); centred on the screen
// for a template at 0,0, the window manager's frame included (centred again
// once the frame is known); own taskbar entry (WS_EX_APPWINDOW); Tab order is
// template order; the arrow keys move the focus from a push button to the
// next (Right, Down) or previous (Left, Up) focusable control of its
// navigation group, wrapping within it (a group starts at a WS_GROUP control,
// or the first, and runs until the next WS_GROUP control); Enter presses the
// focused push button, otherwise the BS_DEFPUSHBUTTON (or sends IDOK when
// there is none), and the button Enter would press is the one drawn as the
// default; Esc sends IDCANCEL;
// the window manager's close sends WM_SYSCOMMAND SC_CLOSE; F1 sends ID_HELP;
// controls send BN_CLICKED and LBN_SELCHANGE as WM_COMMAND. Every colour
// request (each control's and the dialog's own) goes to WM_CTLCOLOR while the
// control paints; a text colour set there is the control's text colour for
// that paint.
//
// Static texts keep their template rectangle: a text that does not fit shows
// the lines that do, the last one ending in an ellipsis, with the whole text
// as the tooltip (only then) and as the accessible name (never repeated as the
// description); a mouse selection copies the whole text when it reaches the
// ellipsis. Line breaks that end a text are not shown; GetWindowText returns
// the text exactly as set.
class CDialog : public CWnd {
 public:
  explicit CDialog(UINT templateId, CWnd* parent = nullptr);
  ~CDialog() override;

  // Creates the window from the template, calls OnInitDialog, shows it and
  // runs until EndDialog. Returns the EndDialog result, or -1 when the
  // template is missing or the window cannot be made (no QApplication).
  virtual INT_PTR DoModal();
  // Creates and shows the window modelessly (OnInitDialog runs). FALSE when
  // the template is missing, the window already exists or there is no
  // QApplication.
  BOOL Create(UINT templateId, CWnd* parent = nullptr);
  // Destroys the window (detaching every wrapper). TRUE when one existed.
  BOOL DestroyWindow();
  // Ends the modal run with `result` (hides a modeless dialog).
  void EndDialog(int result);

  // Base initialisation: pushes the members into the controls
  // (UpdateData(FALSE)); returns TRUE (focus to the first Tab stop).
  virtual BOOL OnInitDialog();
  // Pulls the controls into the members and ends with IDOK.
  virtual void OnOK();
  // Ends with IDCANCEL without pulling.
  virtual void OnCancel();

 protected:
  const AFX_MSGMAP* GetMessageMap() const override;
  static const AFX_MSGMAP* GetThisMessageMap();

 private:
  friend class CWnd;
  friend struct AfxWindowAccess;
  friend void DDX_Control(CDataExchange* dx, int id, CWnd& control);
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  UINT m_templateId;
  CWnd* m_parent;
};

// ---- file chooser ---------------------------------------------------------------------------

// The open-file parameters the program may set directly. lpstrFilter: pairs
// of display text and pattern(s) (';'-separated), each NUL-terminated, the
// list ended by an empty text. lpstrFile/nMaxFile: the name buffer, holding
// the starting name on entry and the chosen full path on IDOK.
struct OPENFILENAMEW {
  CWnd* hwndOwner;
  const WCHAR* lpstrFilter;
  WCHAR* lpstrFile;
  DWORD nMaxFile;
  DWORD Flags;
  const WCHAR* lpstrDefExt;
};

// The file chooser (Qt's own widget dialog, never a native one, so that it
// looks the same everywhere and tests can drive it). Open mode accepts any
// typed name; the default extension is added to a name typed without one.
class CFileDialog {
 public:
  // `defaultExt`, `fileName` and `filter` (in the "text|pattern|...|" form,
  // '|' for NUL) may be null. The name buffer starts as an internal one of
  // 260 units holding `fileName`.
  CFileDialog(BOOL openFileDialog, const WCHAR* defaultExt = nullptr,
              const WCHAR* fileName = nullptr, DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
              const WCHAR* filter = nullptr, CWnd* parent = nullptr);
  virtual ~CFileDialog();
  CFileDialog(const CFileDialog&) = delete;
  CFileDialog& operator=(const CFileDialog&) = delete;

  // Runs the chooser modally over its owner (hwndOwner, else AfxMessageBox's
  // owner), which is disabled while the chooser is open. IDOK: the full path
  // (with its terminator) is in m_ofn.lpstrFile. IDCANCEL when the user
  // cancels, when the path does not fit nMaxFile units with its terminator
  // (the buffer is then unchanged), or when there is no QApplication.
  INT_PTR DoModal();
  // The path in the name buffer.
  CString GetPathName() const;

  OPENFILENAMEW m_ofn;

 private:
  BOOL m_open;
  CWnd* m_parent;
  std::u16string m_filterStore;
  WCHAR m_fileBuffer[260];
};

// ---- application -------------------------------------------------------------------------

// The application object. Its constructor makes it the one application
// (AfxGetApp); a second one replaces the first. `appName` null: the title is
// the program file's name without its extension, as the program was started
// (argv[0]; /proc/self/cmdline when AfxWinMain was not used), read when first
// needed.
class CWinApp : public CCmdTarget {
 public:
  explicit CWinApp(const WCHAR* appName = nullptr);
  ~CWinApp() override;

  // Base initialisation: TRUE (no language resource library is looked for:
  // the program's resources are registered with AfxRegisterResources).
  virtual BOOL InitInstance();
  // Called after InitInstance (and after the event loop when one ran).
  // Returns the process exit code: 0.
  virtual int ExitInstance();

  // Accepted for the program's start-up code and ignored: the layer keeps no
  // settings, so nothing is ever read or written under a registry key.
  void SetRegistryKey(const WCHAR* key);

  // The icon with that number, from the registered resources, or null (a
  // missing icon). The handle stays valid until the process ends.
  HICON LoadIcon(UINT id) const;

  // Wait cursor: nests; the first Begin shows it, the matching last End takes
  // it away. End without Begin does nothing. Message boxes and the file
  // chooser show the normal cursor while they are open.
  void BeginWaitCursor();
  void EndWaitCursor();
  int WaitCursorDepth() const { return m_waitCount; }

  // Help command: opens "<title>.HLP" beside the program file when it exists;
  // otherwise (or when it cannot be opened) shows the toolkit's message box
  // "Failed to launch help." (Russian when the user's language is Russian).
  void OnHelp();

  // The application's title (the message boxes' caption).
  CString GetAppTitle() const;

  CWnd* m_pMainWnd = nullptr;

 protected:
  const AFX_MSGMAP* GetMessageMap() const override;
  static const AFX_MSGMAP* GetThisMessageMap();

 private:
  CString m_appName;
  int m_waitCount = 0;
};

CWinApp* AfxGetApp();
// The application's main window (m_pMainWnd), or null.
CWnd* AfxGetMainWnd();

// A message box owned by the innermost open modal window (the main dialog
// while it runs modally, or a box over it), else the main window; caption the
// application's title. While a box, the file chooser or the key store's PIN
// dialog is open, its owner's window is disabled as a Windows owner is: no
// input and no accessibility action reaches the owner's controls, so no
// command can start beneath it and the owner cannot be closed under it; when
// it closes, the owner is enabled again (only if the box disabled it: boxes
// nest) with the focus back on the control that had it. Buttons from
// MB_OK, MB_OKCANCEL or MB_YESNO (any other value: MB_OK); icon from MB_ICON*
// (without one, MB_OK/MB_OKCANCEL get the warning icon and MB_YESNO the
// question icon); default button the first unless MB_DEFBUTTON2. Button texts
// follow the user's language. Returns the answer (IDOK, IDCANCEL, IDYES,
// IDNO), or 0 when no box can be shown (no QApplication). `helpId` is ignored.
int AfxMessageBox(const WCHAR* text, UINT type = MB_OK, UINT helpId = 0);
// The same with a string-table entry as the text.
int AfxMessageBox(UINT textId, UINT type = MB_OK, UINT helpId = 0);

// Shows the wait cursor for the object's lifetime (CWinApp::BeginWaitCursor /
// EndWaitCursor).
class CWaitCursor {
 public:
  CWaitCursor();
  ~CWaitCursor();
  CWaitCursor(const CWaitCursor&) = delete;
  CWaitCursor& operator=(const CWaitCursor&) = delete;
};

// The program's entry, called from main(): remembers argv[0] for the title,
// creates the QApplication, calls the application's InitInstance and, only
// when it returns TRUE, runs the event loop; then ExitInstance, then ends the
// key store (ordavik::crypt::ShutdownKeyStore: every PKCS#11 module finalised
// and unloaded before static destruction), and returns ExitInstance's result.
// Returns -1 when no CWinApp exists.
int AfxWinMain(int argc, char** argv);
