// SPDX-License-Identifier: Apache-2.0
// CWnd: a window (the dialog or one of its controls) over its Qt widget, the
// message dispatch every window's messages go through, and data exchange
// between a dialog's controls and the program's members.
#include <QLineEdit>
#include <QPushButton>

#include "platform/ui/window_internal.h"

using ordavik::ui::detail::FromQString;
using ordavik::ui::detail::StaticText;
using ordavik::ui::detail::ToQString;

// A brush token holds only the control kind it was requested for, and no colour.
struct HBRUSH__ {
  UINT kind;
};

namespace {

// One token per CTLCOLOR_ kind; an unknown kind gets the static's.
HBRUSH DefaultBrush(UINT kind) {
  // Static storage keeps the handles valid after the call, and one kind always yields the same
  // pointer.
  static HBRUSH__ brushes[7] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}};
  // The bound keeps the index inside the seven entries: kind 9, for instance, selects the
  // CTLCOLOR_STATIC one.
  return &brushes[kind < 7 ? kind : CTLCOLOR_STATIC];
}

}  // namespace

LRESULT AfxWindowAccess::Dispatch(CWnd& wnd, AFX_MSG& msg) {
  // Dispatch nests: a handler may send this window another message. Restoring the outer pointer
  // afterwards lets the outer handler's Default still find its own message.
  AFX_MSG* saved = wnd.m_currentMsg;
  wnd.m_currentMsg = &msg;
  CWinApp* app = AfxGetApp();
  // With a depth of 1 here and 3 when a handler throws, the loop below stops at 1, so wait cursors
  // begun by an outer caller survive.
  const int waitBefore = app ? app->WaitCursorDepth() : 0;
  bool ok = ordavik::ui::detail::RunGuarded(wnd.m_widget, [&] {
    if (!wnd.DispatchToMap(msg)) msg.result = wnd.DefaultProcessing(msg);
  });
  // Runs on success and failure alike. The message usually lives on the sender's stack, so a
  // pointer left behind would dangle. The window itself must outlive its handler.
  wnd.m_currentMsg = saved;
  if (!ok) {
    // An escaped exception must not leave the wait cursor behind.
    if (app)
      while (app->WaitCursorDepth() > waitBefore) app->EndWaitCursor();
    msg.result = 0;
  }
  return msg.result;
}

// The request goes to the dialog, with the control carried in the message, so the dialog's message
// map can answer for its controls. The brush travels as an integer result; a handler that throws
// makes it null.
HBRUSH AfxWindowAccess::AskCtlColor(CDialog& dlg, CDC& dc, CWnd* ctl, UINT kind) {
  AFX_MSG m;
  m.message = WM_CTLCOLOR;
  m.dc = &dc;
  m.wnd = ctl;
  m.ctlColor = kind;
  return reinterpret_cast<HBRUSH>(Dispatch(dlg, m));
}

// ---- CWnd ------------------------------------------------------------------------------------

CWnd::~CWnd() {
  // A member wrapper that dies before its dialog's window must not be used
  // by the dialog afterwards.
  if (m_dialog && m_dialog != this && m_dialog->m_impl) {
    auto& attached = m_dialog->m_impl->attached;
    auto it = attached.find(m_id);
    // A later DDX_Control may have put another wrapper under this id, so the entry goes only if it
    // is still this one.
    if (it != attached.end() && it->second == this) attached.erase(it);
  }
}

// The table holds just its end marker, so lookup moves straight on to the CCmdTarget map; CWnd's
// own behaviour sits in DefaultProcessing.
const AFX_MSGMAP* CWnd::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, entries};
  return &map;
}

const AFX_MSGMAP* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

void CWnd::DoDataExchange(CDataExchange*) {}

CWnd* CWnd::GetDlgItem(int id) const {
  const CDialog* dlg = dynamic_cast<const CDialog*>(this);
  // The QPointer turns null once the dialog's widget is destroyed, which guards the raw widget
  // pointers in the controls map.
  if (!dlg || dlg->m_impl->widget.isNull()) return nullptr;
  auto& impl = *dlg->m_impl;
  auto c = impl.controls.find(id);
  if (c == impl.controls.end()) return nullptr;
  auto a = impl.attached.find(id);
  // Attached members win over temporaries, even if a temporary was handed out earlier for the same
  // id. That temporary stays in its map, so pointers to it remain valid.
  if (a != impl.attached.end()) return a->second;
  // Indexing creates an empty slot on first use; later calls for the id return the same wrapper.
  auto& temp = impl.temps[id];
  if (!temp) {
    temp = std::make_unique<CWnd>();
    temp->m_widget = c->second;
    temp->m_id = id;
    temp->m_dialog = const_cast<CDialog*>(dlg);
  }
  return temp.get();
}

BOOL CWnd::ShowWindow(int command) {
  if (!m_widget) return FALSE;
  // This reads the widget's own hidden flag: a control not hidden itself, inside a hidden dialog,
  // gives TRUE here but FALSE from IsWindowVisible.
  BOOL was = m_widget->isHidden() ? FALSE : TRUE;
  if (command == SW_HIDE)
    m_widget->hide();
  else
    m_widget->show();
  return was;
}

BOOL CWnd::IsWindowVisible() const { return m_widget && m_widget->isVisible() ? TRUE : FALSE; }

BOOL CWnd::EnableWindow(BOOL enable) {
  if (!m_widget) return FALSE;
  // Qt also reports a widget as disabled when its parent is, so TRUE can stem from a disabled
  // dialog.
  BOOL wasDisabled = m_widget->isEnabled() ? FALSE : TRUE;
  m_widget->setEnabled(enable != FALSE);
  return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const { return m_widget && m_widget->isEnabled() ? TRUE : FALSE; }

void CWnd::SetWindowText(const WCHAR* text) {
  if (!m_widget) return;
  QString t = ToQString(text);
  // StaticText must be tested before QLabel, its base class, or the text would bypass the stored
  // full text and the refit.
  if (auto* s = dynamic_cast<StaticText*>(m_widget)) {
    s->SetWindowText(t);
  } else if (auto* l = qobject_cast<QLabel*>(m_widget)) {
    l->setText(t);
  } else if (auto* e = qobject_cast<QLineEdit*>(m_widget))
    e->setText(t);
  else if (auto* b = qobject_cast<QAbstractButton*>(m_widget))
    b->setText(t);
  else if (m_widget->isWindow())
    m_widget->setWindowTitle(t);
}

void CWnd::GetWindowText(CString& text) const {
  // Emptying first means an unattached window, or a widget kind without text, yields an empty
  // string.
  text.Empty();
  if (!m_widget) return;
  if (auto* s = dynamic_cast<StaticText*>(m_widget))
    text = FromQString(s->WindowText());
  else if (auto* l = qobject_cast<QLabel*>(m_widget))
    text = FromQString(l->text());
  else if (auto* e = qobject_cast<QLineEdit*>(m_widget))
    text = FromQString(e->text());
  else if (auto* b = qobject_cast<QAbstractButton*>(m_widget))
    text = FromQString(b->text());
  else if (m_widget->isWindow())
    text = FromQString(m_widget->windowTitle());
}

void CWnd::GetClientRect(LPRECT rect) const {
  if (!rect) return;
  *rect = RECT{};
  if (!m_widget) return;
  rect->right = m_widget->width();
  // A title strip drawn inside the widget is not client area: height 300 with a strip of 30 gives
  // bottom 270.
  rect->bottom = m_widget->height() - ordavik::ui::detail::TitleStripHeight(m_widget);
}

BOOL CWnd::IsIconic() const { return m_widget && m_widget->isMinimized() ? TRUE : FALSE; }

HICON CWnd::SetIcon(HICON icon, BOOL big) {
  return reinterpret_cast<HICON>(
      SendMessage(WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
}

HICON CWnd::GetIcon(BOOL big) const { return big ? m_iconBig : m_iconSmall; }

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  AFX_MSG m;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  if (message == WM_COMMAND) {
    // The low word is the id and the next the notification code: 0x00010002 gives id 2, code 1.
    m.id = static_cast<UINT>(wParam & 0xFFFF);
    m.code = static_cast<UINT>((wParam >> 16) & 0xFFFF);
  }
  return AfxWindowAccess::Dispatch(*this, m);
}

// Takes the result back by return value and never consults this window's map, so a handler can
// call it without re-entering itself.
LRESULT CWnd::DefaultProcessing(AFX_MSG& msg) {
  switch (msg.message) {
    case WM_COMMAND: {
      // Commands no window handles go to the application.
      CWinApp* app = AfxGetApp();
      if (app) app->DispatchToMap(msg);
      return 0;
    }
    case WM_SYSCOMMAND:
      // The low four bits are not part of the command: 0xF063 is treated as 0xF060.
      switch (static_cast<UINT>(msg.wParam & 0xFFF0)) {
        case SC_CLOSE:
          // Sent as a message, not handled in place, so a WM_CLOSE handler in the map gets its
          // turn; the same holds for the IDCANCEL command below.
          return SendMessage(WM_CLOSE, 0, 0);
        default:
          return 0;
      }
    case WM_CLOSE:
      if (dynamic_cast<CDialog*>(this)) return SendMessage(WM_COMMAND, IDCANCEL, 0);
      return 0;
    case WM_SETICON: {
      HICON icon = reinterpret_cast<HICON>(msg.lParam);
      // Any wParam other than ICON_BIG selects the small icon.
      HICON& slot = msg.wParam == ICON_BIG ? m_iconBig : m_iconSmall;
      HICON old = slot;
      slot = icon;
      if (m_widget && m_widget->isWindow()) {
        // Setting a window icon replaces the whole QIcon, so it is rebuilt from both slots. The
        // other slot's handle is read again here and must still be valid.
        QIcon q;
        for (HICON h : {m_iconBig, m_iconSmall})
          if (h)
            for (const QImage& image : h->images) q.addPixmap(QPixmap::fromImage(image));
        m_widget->setWindowIcon(q);
      }
      return reinterpret_cast<LRESULT>(old);
    }
    case WM_ICONERASEBKGND: {
      CDC* dc = CDC::FromHandle(reinterpret_cast<HDC>(msg.wParam));
      if (dc && dc->m_impl->painter && m_widget)
        dc->m_impl->painter->fillRect(m_widget->rect(), m_widget->palette().window());
      return 1;
    }
    case WM_CTLCOLOR:
      // OnCtlColor is not virtual, so this reaches the default brush; a program's own version is
      // reached through its message map.
      return reinterpret_cast<LRESULT>(OnCtlColor(msg.dc, msg.wnd, msg.ctlColor));
    default:
      return 0;
  }
}

LRESULT CWnd::Default() {
  if (!m_currentMsg) return 0;
  return DefaultProcessing(*m_currentMsg);
}

HBRUSH CWnd::OnCtlColor(CDC*, CWnd*, UINT ctlColor) { return DefaultBrush(ctlColor); }

void CWnd::OnPaint() {}

// Goes directly to the default processing, so a WM_SYSCOMMAND handler can call it without being
// dispatched again.
void CWnd::OnSysCommand(UINT id, LPARAM lParam) {
  AFX_MSG m;
  m.message = WM_SYSCOMMAND;
  m.wParam = id;
  m.lParam = lParam;
  DefaultProcessing(m);
}

BOOL CWnd::UpdateData(BOOL saveAndValidate) {
  CDataExchange dx(this, saveAndValidate);
  DoDataExchange(&dx);
  return TRUE;
}

int CWnd::MessageBox(const WCHAR* text, const WCHAR* caption, UINT type) {
  QString cap = caption ? ToQString(caption) : ordavik::ui::detail::ApplicationTitle();
  return ordavik::ui::detail::ShowMessageBox(m_widget, ToQString(text), cap, type);
}

// ---- data exchange --------------------------------------------------------------------

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  if (!dx || !dx->m_pDlgWnd) return;
  auto* dlg = dynamic_cast<CDialog*>(dx->m_pDlgWnd);
  // A control that already has a widget is skipped, which makes repeated exchanges harmless.
  if (!dlg || dlg->m_impl->widget.isNull() || control.m_widget) return;
  auto& impl = *dlg->m_impl;
  auto c = impl.controls.find(id);
  if (c == impl.controls.end()) return;
  control.m_widget = c->second;
  control.m_id = id;
  control.m_dialog = dlg;
  // The map does not own the member; the CWnd destructor removes this entry if the member dies
  // first.
  impl.attached[id] = &control;
}

void DDX_Text(CDataExchange* dx, int id, CString& value) {
  if (!dx || !dx->m_pDlgWnd) return;
  CWnd* ctl = dx->m_pDlgWnd->GetDlgItem(id);
  if (!ctl) return;
  if (dx->m_bSaveAndValidate)
    ctl->GetWindowText(value);
  else
    ctl->SetWindowText(value);
}
