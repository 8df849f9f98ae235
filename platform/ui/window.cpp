// Windows, dialogs and controls over Qt widgets: message routing, the dialog
// built from a template, data exchange, list boxes and painting contexts.
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSignalBlocker>

#include <QTextLayout>
#include <QToolTip>
#include <optional>

#include "platform/ui/internal.h"

using ordavik::ui::detail::FromQString;
using ordavik::ui::detail::ToQString;

struct HBRUSH__ {
  UINT kind;
};

namespace {

constexpr const char* kCtlIdProperty = "ordavikCtlId";
// Set on a control whose template item has WS_GROUP: it starts the navigation
// group that the arrow keys stay within.
constexpr const char* kGroupStartProperty = "ordavikGroupStart";

HBRUSH DefaultBrush(UINT kind) {
  static HBRUSH__ brushes[7] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}};
  return &brushes[kind < 7 ? kind : CTLCOLOR_STATIC];
}

QColor ToQColor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }

// Rounds a*b/c to the nearest integer, as the platform's MulDiv does.
int MulDiv(int a, int b, int c) {
  long long p = static_cast<long long>(a) * b;
  long long half = c / 2;
  return static_cast<int>(p >= 0 ? (p + half) / c : (p - half) / c);
}

// Where a window of `size` (its frame included, when known) stands centred
// in `area`: the first placement of a dialog and every re-centring once the
// window manager's frame is known use this one rule, so they cannot disagree.
QPoint CentredIn(const QRect& area, const QSize& size) {
  return QPoint(area.left() + (area.width() - size.width()) / 2,
                area.top() + (area.height() - size.height()) / 2);
}

bool IsFaceShellDialog(const WCHAR* face) {
  if (!face) return true;
  CString f(face);
  return f.CompareNoCase(u"MS Shell Dlg") == 0 || f.CompareNoCase(u"MS Shell Dlg 2") == 0;
}

// A static text in the fixed rectangle of its template. A text too long for
// the rectangle is cut after the last line that fits and ends in an ellipsis,
// so a cut text never reads as complete; the whole text stays within reach:
// the tooltip (only while cut, so an uncut text is not announced twice), the
// accessible name, and the clipboard when a selection runs into the ellipsis.
// Line breaks that end the text (a system message's CR LF) are not shown.
//
// The tooltip is shown on request rather than set as the widget's tooltip,
// which accessibility would read out again as the description.
class StaticText : public QLabel {
 public:
  explicit StaticText(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }

  // The window text, kept exactly as the program set it.
  void SetWindowText(const QString& text) {
    m_window = text;
    Refit();
  }
  const QString& WindowText() const { return m_window; }

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::ToolTip) {
      if (m_shown != m_whole)
        QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), m_whole, this, rect());
      else
        QToolTip::hideText();
      return true;
    }
    return QLabel::event(e);
  }

  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    Refit();
  }

  void changeEvent(QEvent* e) override {
    QLabel::changeEvent(e);
    if (e->type() == QEvent::FontChange) Refit();
  }

  void keyPressEvent(QKeyEvent* e) override {
    if (e->matches(QKeySequence::Copy)) {
      Copy();
    } else if (e->matches(QKeySequence::SelectAll)) {
      setSelection(0, static_cast<int>(text().size()));
    } else {
      QLabel::keyPressEvent(e);
      return;
    }
    e->accept();
  }

  // Qt's own menu would copy the ellipsis instead of the hidden rest. Its
  // texts are Qt's, so Qt's translations apply to them.
  void contextMenuEvent(QContextMenuEvent* e) override {
    QMenu menu(this);
    QAction* copy = menu.addAction(QCoreApplication::translate("QWidgetTextControl", "&Copy"),
                                   QKeySequence::Copy, this, [this] { Copy(); });
    copy->setEnabled(hasSelectedText());
    menu.addAction(QCoreApplication::translate("QWidgetTextControl", "Select All"),
                   QKeySequence::SelectAll, this,
                   [this] { setSelection(0, static_cast<int>(text().size())); });
    menu.exec(e->globalPos());
  }

 private:
  // Shows as much of the whole text as fits the rectangle.
  void Refit() {
    QString whole = m_window;
    whole.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    whole.replace(u'\r', u'\n');
    while (whole.endsWith(u'\n')) whole.chop(1);
    m_whole = whole;
    m_shown = Fit(whole);
    QLabel::setText(m_shown);
    setAccessibleName(m_whole);
  }

  QString Fit(const QString& whole) const {
    const QRect r = contentsRect();
    if (!wordWrap() || whole.isEmpty() || r.width() <= 0 || r.height() <= 0) return whole;
    const QFontMetricsF fm(font());
    QString laid = whole;
    laid.replace(u'\n', QChar::LineSeparator);
    QTextLayout layout(laid, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    int lastStart = 0, lastLength = 0, lines = 0;
    bool more = false;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(r.width());
      if (lines > 0 && lines * fm.lineSpacing() + fm.height() > r.height()) {
        more = true;
        break;
      }
      lastStart = line.textStart();
      lastLength = line.textLength();
      ++lines;
    }
    layout.endLayout();
    if (!more) return whole;
    // A pixel spare: the label lays its text out on its own and must not
    // wrap the shortened line again, which would hide the ellipsis.
    const qreal room = r.width() - 1;
    const QString ellipsis(QChar(0x2026));
    QString last = whole.mid(lastStart, lastLength);
    while (!last.isEmpty() &&
           (last.back().isSpace() || fm.horizontalAdvance(last + ellipsis) > room)) {
      last.chop(last.size() > 1 && last.back().isLowSurrogate() ? 2 : 1);
    }
    return whole.left(lastStart) + last + ellipsis;
  }

  // Copies the selection; one that runs into the ellipsis takes the hidden
  // rest of the text with it.
  void Copy() const {
    const int start = selectionStart();
    if (start < 0) return;
    const auto length = selectedText().size();
    const bool intoCut = m_shown != m_whole && start + length >= m_shown.size();
    QGuiApplication::clipboard()->setText(intoCut ? m_whole.mid(start)
                                                  : m_whole.mid(start, length));
  }

  QString m_window;  // as set
  QString m_whole;   // as read: line breaks as LF, none at the end
  QString m_shown;   // what fits, with the ellipsis when cut
};

}  // namespace

// ---- CCmdTarget ------------------------------------------------------------------------

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {nullptr, entries};
  return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const AFX_MSGMAP_ENTRY* CCmdTarget::FindMapEntry(const AFX_MSG& msg) const {
  for (const AFX_MSGMAP* map = GetMessageMap(); map;
       map = map->baseMap ? map->baseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->entries; e->thunk; ++e) {
      if (e->message != msg.message) continue;
      if (msg.message == WM_COMMAND && (e->code != msg.code || e->id != msg.id)) continue;
      return e;
    }
  }
  return nullptr;
}

BOOL CCmdTarget::DispatchToMap(AFX_MSG& msg) {
  const AFX_MSGMAP_ENTRY* e = FindMapEntry(msg);
  if (!e) return FALSE;
  e->thunk(this, msg);
  return TRUE;
}

// ---- the dialog's widget ------------------------------------------------------------------

struct AfxWindowAccess {
  static LRESULT Dispatch(CWnd& wnd, AFX_MSG& msg);
  static HBRUSH AskCtlColor(CDialog& dlg, CDC& dc, CWnd* ctl, UINT kind);
  static bool InPaint(const CWnd& wnd);
};

struct CDC::Impl {
  QPainter* painter = nullptr;
  std::unique_ptr<QPainter> own;
  QWidget* widget = nullptr;
};

namespace {

class DialogWidget : public QDialog {
 public:
  DialogWidget(CDialog* owner, QWidget* parent) : QDialog(parent), m_owner(owner) {}

  void reject() override { m_owner->SendMessage(WM_COMMAND, IDCANCEL, 0); }

  QPushButton* defaultButton = nullptr;
  bool inPaint = false;
  bool ended = false;
  bool centre = false;  // still to be centred once its frame is known

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    const bool plain = !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
    if (plain && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
      auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
      if (focused && isAncestorOf(focused)) {
        focused->click();
      } else if (defaultButton && defaultButton->isEnabled() && defaultButton->isVisible()) {
        defaultButton->click();
      } else if (!defaultButton) {
        m_owner->SendMessage(WM_COMMAND, IDOK, 0);
      }
      e->accept();
      return;
    }
    if (plain && e->key() == Qt::Key_Escape) {
      m_owner->SendMessage(WM_COMMAND, IDCANCEL, 0);
      e->accept();
      return;
    }
    if (plain && e->key() == Qt::Key_F1) {
      m_owner->SendMessage(WM_COMMAND, ID_HELP, 0);
      e->accept();
      return;
    }
    QWidget::keyPressEvent(e);
  }

  void closeEvent(QCloseEvent* e) override {
    // The window manager's close goes the way of the system menu's Close.
    e->ignore();
    if (!ended) m_owner->SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
  }

  void paintEvent(QPaintEvent* e) override {
    CDialog& dlg = *m_owner;
    {
      CDC dc;
      AfxWindowAccess::AskCtlColor(dlg, dc, &dlg, CTLCOLOR_DLG);
    }
    inPaint = true;
    m_owner->SendMessage(WM_PAINT, 0, 0);
    inPaint = false;
    QDialog::paintEvent(e);
  }

  bool event(QEvent* e) override {
    const bool handled = QDialog::event(e);
    // A window manager frames the window only after it is shown and reports
    // the frame later still (a move or a paint of the framed window): the
    // whole window, frame included, is centred again each time the frame
    // turns out to differ from the one it was centred with, until it has been
    // centred with a real frame. The user's own moves change no frame.
    switch (e->type()) {
      case QEvent::Show:
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Paint:
      case QEvent::WindowActivate:
        if (centre) CentreWithFrame();
        break;
      default:
        break;
    }
    return handled;
  }

  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::WindowStateChange) update();
    QDialog::changeEvent(e);
  }

 private:
  void CentreWithFrame() {
    if (!isVisible()) return;
    const QRect frame = frameGeometry();
    const QMargins margins(geometry().left() - frame.left(), geometry().top() - frame.top(),
                           frame.right() - geometry().right(),
                           frame.bottom() - geometry().bottom());
    if (m_centredWith && *m_centredWith == margins) return;
    m_centredWith = margins;
    if (!margins.isNull()) centre = false;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    move(CentredIn(screen->availableGeometry(), frame.size()));
  }

  CDialog* m_owner;
  std::optional<QMargins> m_centredWith;  // the frame it was last centred with
};

// Moves the focus with the arrow keys within the navigation group of the
// control that has it, as Windows dialogs do: Right and Down to the next
// control of the group, Left and Up to the previous one, wrapping at the
// group's ends; statics, hidden and disabled controls are passed over. A
// group starts at a WS_GROUP control (or the first control) and runs until
// the next WS_GROUP control. Installed on the push buttons only: lists and
// edits use the arrow keys themselves.
class GroupNavigation : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* obj, QEvent* ev) override {
    if (ev->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(ev);
    if (key->modifiers() & ~Qt::KeypadModifier) return false;
    bool forward = true;
    switch (key->key()) {
      case Qt::Key_Right:
      case Qt::Key_Down:
        break;
      case Qt::Key_Left:
      case Qt::Key_Up:
        forward = false;
        break;
      default:
        return false;
    }
    auto* from = qobject_cast<QWidget*>(obj);
    QWidget* dialog = from ? from->parentWidget() : nullptr;
    if (!dialog) return false;
    // The dialog's children are its controls in template order.
    QList<QWidget*> controls;
    for (QObject* child : dialog->children()) {
      auto* c = qobject_cast<QWidget*>(child);
      if (c && c->property(kCtlIdProperty).isValid()) controls.push_back(c);
    }
    const qsizetype at = controls.indexOf(from);
    if (at < 0) return false;
    auto starts = [&](qsizetype i) { return controls[i]->property(kGroupStartProperty).toBool(); };
    qsizetype first = at;
    while (first > 0 && !starts(first)) --first;
    qsizetype end = at + 1;
    while (end < controls.size() && !starts(end)) ++end;
    const qsizetype n = end - first;
    for (qsizetype k = 1; k < n; ++k) {
      QWidget* c = controls[first + (at - first + (forward ? k : n - k)) % n];
      if (qobject_cast<QLabel*>(c) || !c->isEnabled() || c->isHidden() ||
          c->focusPolicy() == Qt::NoFocus) {
        continue;
      }
      c->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      break;
    }
    return true;
  }
};

// Asks the dialog's colour handler when a control paints and gives the
// control the text colour the handler set, for this paint only.
class CtlColorFilter : public QObject {
 public:
  CtlColorFilter(CDialog* dlg, QObject* parent) : QObject(parent), m_dlg(dlg) {}

  bool eventFilter(QObject* obj, QEvent* ev) override {
    if (ev->type() != QEvent::Paint) return false;
    QVariant id = obj->property(kCtlIdProperty);
    if (!id.isValid()) return false;
    CWnd* ctl = m_dlg->GetDlgItem(id.toInt());
    if (!ctl || !ctl->GetSafeQWidget()) return false;
    QWidget* w = ctl->GetSafeQWidget();
    UINT kind = CTLCOLOR_STATIC;
    if (qobject_cast<QLineEdit*>(w))
      kind = CTLCOLOR_EDIT;
    else if (qobject_cast<QListWidget*>(w))
      kind = CTLCOLOR_LISTBOX;
    else if (qobject_cast<QPushButton*>(w))
      kind = CTLCOLOR_BTN;
    CDC dc;
    AfxWindowAccess::AskCtlColor(*m_dlg, dc, ctl, kind);
    QPalette want = w->parentWidget() ? w->parentWidget()->palette() : QApplication::palette();
    if (dc.TextColorWasSet()) {
      QColor c = ToQColor(dc.GetTextColor());
      for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        want.setColor(role, c);
    }
    // Only a change is applied, so the repaint a palette change asks for
    // settles after one round.
    if (w->palette() != want) w->setPalette(want);
    return false;
  }

 private:
  CDialog* m_dlg;
};

}  // namespace

// ---- CDialog::Impl -------------------------------------------------------------------------

struct CDialog::Impl {
  QPointer<DialogWidget> widget;
  std::map<int, QWidget*> controls;
  std::vector<int> order;
  std::map<int, CWnd*> attached;
  std::map<int, std::unique_ptr<CWnd>> temps;
  int result = 0;
  bool modal = false;
};

LRESULT AfxWindowAccess::Dispatch(CWnd& wnd, AFX_MSG& msg) {
  AFX_MSG* saved = wnd.m_currentMsg;
  wnd.m_currentMsg = &msg;
  CWinApp* app = AfxGetApp();
  const int waitBefore = app ? app->WaitCursorDepth() : 0;
  bool ok = ordavik::ui::detail::RunGuarded(wnd.m_widget, [&] {
    if (!wnd.DispatchToMap(msg)) msg.result = wnd.DefaultProcessing(msg);
  });
  wnd.m_currentMsg = saved;
  if (!ok) {
    // An escaped exception must not leave the wait cursor behind.
    if (app)
      while (app->WaitCursorDepth() > waitBefore) app->EndWaitCursor();
    msg.result = 0;
  }
  return msg.result;
}

HBRUSH AfxWindowAccess::AskCtlColor(CDialog& dlg, CDC& dc, CWnd* ctl, UINT kind) {
  AFX_MSG m;
  m.message = WM_CTLCOLOR;
  m.dc = &dc;
  m.wnd = ctl;
  m.ctlColor = kind;
  return reinterpret_cast<HBRUSH>(Dispatch(dlg, m));
}

bool AfxWindowAccess::InPaint(const CWnd& wnd) {
  auto* w = dynamic_cast<DialogWidget*>(wnd.m_widget);
  return w && w->inPaint;
}

// ---- CWnd ------------------------------------------------------------------------------------

CWnd::~CWnd() {
  // A member wrapper that dies before its dialog's window must not be used
  // by the dialog afterwards.
  if (m_dialog && m_dialog != this && m_dialog->m_impl) {
    auto& attached = m_dialog->m_impl->attached;
    auto it = attached.find(m_id);
    if (it != attached.end() && it->second == this) attached.erase(it);
  }
}

const AFX_MSGMAP* CWnd::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, entries};
  return &map;
}

const AFX_MSGMAP* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

void CWnd::DoDataExchange(CDataExchange*) {}

CWnd* CWnd::GetDlgItem(int id) const {
  const CDialog* dlg = dynamic_cast<const CDialog*>(this);
  if (!dlg || !dlg->m_impl->widget) return nullptr;
  auto& impl = *dlg->m_impl;
  auto c = impl.controls.find(id);
  if (c == impl.controls.end()) return nullptr;
  auto a = impl.attached.find(id);
  if (a != impl.attached.end()) return a->second;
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
  BOOL wasDisabled = m_widget->isEnabled() ? FALSE : TRUE;
  m_widget->setEnabled(enable != FALSE);
  return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const { return m_widget && m_widget->isEnabled() ? TRUE : FALSE; }

void CWnd::SetWindowText(const WCHAR* text) {
  if (!m_widget) return;
  QString t = ToQString(text);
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
  rect->bottom = m_widget->height();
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
    m.id = static_cast<UINT>(wParam & 0xFFFF);
    m.code = static_cast<UINT>((wParam >> 16) & 0xFFFF);
  }
  return AfxWindowAccess::Dispatch(*this, m);
}

LRESULT CWnd::DefaultProcessing(AFX_MSG& msg) {
  switch (msg.message) {
    case WM_COMMAND: {
      // Commands no window handles go to the application.
      CWinApp* app = AfxGetApp();
      if (app) app->DispatchToMap(msg);
      return 0;
    }
    case WM_SYSCOMMAND:
      switch (static_cast<UINT>(msg.wParam & 0xFFF0)) {
        case SC_CLOSE:
          return SendMessage(WM_CLOSE, 0, 0);
        default:
          return 0;
      }
    case WM_CLOSE:
      if (dynamic_cast<CDialog*>(this)) return SendMessage(WM_COMMAND, IDCANCEL, 0);
      return 0;
    case WM_SETICON: {
      HICON icon = reinterpret_cast<HICON>(msg.lParam);
      HICON& slot = msg.wParam == ICON_BIG ? m_iconBig : m_iconSmall;
      HICON old = slot;
      slot = icon;
      if (m_widget && m_widget->isWindow()) {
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
  if (!dlg || !dlg->m_impl->widget || control.m_widget) return;
  auto& impl = *dlg->m_impl;
  auto c = impl.controls.find(id);
  if (c == impl.controls.end()) return;
  control.m_widget = c->second;
  control.m_id = id;
  control.m_dialog = dlg;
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

// ---- CListBox -----------------------------------------------------------------------------

namespace {

QListWidget* ListOf(const CWnd* wnd) { return qobject_cast<QListWidget*>(wnd->GetSafeQWidget()); }

bool StartsWithNoCase(const QString& text, const QString& prefix) {
  return FromQString(text.left(prefix.size())).CompareNoCase(FromQString(prefix)) == 0;
}

// A single-selection list box: the user moves its selection but, unlike a
// plain Qt list, cannot clear it (Ctrl+click on the selected row, a click
// below the last row). The program would otherwise be told of a change that
// leaves no row to read.
class SingleSelectionList : public QListWidget {
 public:
  using QListWidget::QListWidget;

 protected:
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event) const override {
    const auto flags = QListWidget::selectionCommand(index, event);
    if (!index.isValid() ||
        (flags & (QItemSelectionModel::Deselect | QItemSelectionModel::Toggle))) {
      return QItemSelectionModel::NoUpdate;
    }
    return flags;
  }
};

int Search(QListWidget* list, int startAfter, const QString& prefix) {
  int n = list->count();
  if (n == 0) return LB_ERR;
  int first = (startAfter < -1 || startAfter >= n) ? 0 : startAfter + 1;
  for (int k = 0; k < n; ++k) {
    int i = (first + k) % n;
    if (StartsWithNoCase(list->item(i)->text(), prefix)) return i;
  }
  return LB_ERR;
}

void SelectRow(QListWidget* list, int index) {
  QSignalBlocker block(list);
  if (index < 0) {
    list->clearSelection();
    list->setCurrentRow(-1, QItemSelectionModel::Clear);
  } else {
    list->setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
    list->scrollToItem(list->item(index));
  }
}

}  // namespace

void CListBox::ResetContent() {
  if (QListWidget* l = ListOf(this)) {
    QSignalBlocker block(l);
    l->clear();
  }
}

int CListBox::AddString(const WCHAR* text) {
  QListWidget* l = ListOf(this);
  if (!l) return LB_ERR;
  QString t = ToQString(text);
  int at = l->count();
  if (l->property(ordavik::ui::detail::kSortedProperty).toBool()) {
    CString key(text);
    // After every row that compares equal or less, as a sorted list box does;
    // a binary search keeps filling a long list from growing with its square.
    int lo = 0, hi = l->count();
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (FromQString(l->item(mid)->text()).CompareNoCase(key) <= 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    at = lo;
  }
  QSignalBlocker block(l);
  auto* item = new QListWidgetItem(t);
  item->setData(Qt::UserRole, QVariant::fromValue<quint32>(0));
  l->insertItem(at, item);
  return at;
}

int CListBox::GetCount() const {
  QListWidget* l = ListOf(this);
  return l ? l->count() : LB_ERR;
}

int CListBox::GetCurSel() const {
  QListWidget* l = ListOf(this);
  if (!l) return LB_ERR;
  const QList<QListWidgetItem*> sel = l->selectedItems();
  return sel.isEmpty() ? LB_ERR : l->row(sel.first());
}

int CListBox::SetCurSel(int index) {
  QListWidget* l = ListOf(this);
  if (!l) return LB_ERR;
  if (index < 0) {
    SelectRow(l, -1);
    return LB_ERR;
  }
  if (index >= l->count()) return LB_ERR;
  SelectRow(l, index);
  return index;
}

int CListBox::FindString(int startAfter, const WCHAR* prefix) const {
  QListWidget* l = ListOf(this);
  if (!l) return LB_ERR;
  return Search(l, startAfter, ToQString(prefix));
}

int CListBox::SelectString(int startAfter, const WCHAR* prefix) {
  QListWidget* l = ListOf(this);
  if (!l) return LB_ERR;
  int i = Search(l, startAfter, ToQString(prefix));
  if (i != LB_ERR) SelectRow(l, i);
  return i;
}

void CListBox::GetText(int index, CString& text) const {
  QListWidget* l = ListOf(this);
  if (!l || index < 0 || index >= l->count()) return;
  text = FromQString(l->item(index)->text());
}

DWORD CListBox::GetItemData(int index) const {
  QListWidget* l = ListOf(this);
  if (!l || index < 0 || index >= l->count()) return static_cast<DWORD>(LB_ERR);
  return l->item(index)->data(Qt::UserRole).value<quint32>();
}

int CListBox::SetItemData(int index, DWORD data) {
  QListWidget* l = ListOf(this);
  if (!l || index < 0 || index >= l->count()) return LB_ERR;
  l->item(index)->setData(Qt::UserRole, QVariant::fromValue<quint32>(data));
  return 0;
}

// ---- CDC ---------------------------------------------------------------------------------------

CDC::CDC() : m_impl(std::make_unique<Impl>()) {}
CDC::~CDC() = default;

COLORREF CDC::SetTextColor(COLORREF color) {
  COLORREF old = m_textColor;
  m_textColor = color;
  m_textColorSet = true;
  return old;
}

BOOL CDC::DrawIcon(int x, int y, HICON icon) {
  if (!m_impl->painter || !icon || icon->images.isEmpty()) return FALSE;
  m_impl->painter->drawImage(QPoint(x, y), icon->images.first());
  return TRUE;
}

CPaintDC::CPaintDC(CWnd* wnd) {
  if (wnd && wnd->GetSafeQWidget() && AfxWindowAccess::InPaint(*wnd)) {
    m_impl->widget = wnd->GetSafeQWidget();
    m_impl->own = std::make_unique<QPainter>(m_impl->widget);
    m_impl->painter = m_impl->own.get();
  }
}

CPaintDC::~CPaintDC() {
  if (m_impl->own) m_impl->own->end();
}

// ---- CDialog ----------------------------------------------------------------------------------

const AFX_MSGMAP* CDialog::GetThisMessageMap() {
  using ThisClass = CDialog;
  static const AFX_MSGMAP_ENTRY entries[] = {
      ON_COMMAND(IDOK, &CDialog::OnOK) ON_COMMAND(IDCANCEL, &CDialog::OnCancel){0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {&CWnd::GetThisMessageMap, entries};
  return &map;
}

const AFX_MSGMAP* CDialog::GetMessageMap() const { return GetThisMessageMap(); }

CDialog::CDialog(UINT templateId, CWnd* parent)
    : m_impl(std::make_unique<Impl>()), m_templateId(templateId), m_parent(parent) {}

CDialog::~CDialog() {
  DestroyWindow();
  m_impl.reset();
}

namespace {

QWidget* MakeControl(const AFX_DLGITEM& item, QWidget* parent, QPushButton** defaultButton) {
  QString text = ToQString(item.text);
  const DWORD kindStyle = item.style & 0xFFFF;
  QWidget* w = nullptr;
  switch (item.kind) {
    case AfxControlClass::Button: {
      auto* b = new QPushButton(text, parent);
      // As on Windows, the focused push button is the one Enter presses and
      // the one drawn as the default; with the focus on any other control
      // the template's default button is again (QDialog does the moving).
      b->setAutoDefault(true);
      if ((kindStyle & 0xF) == BS_DEFPUSHBUTTON) {
        b->setDefault(true);
        *defaultButton = b;
      }
      w = b;
      break;
    }
    case AfxControlClass::Static: {
      if ((kindStyle & 0x1F) == SS_ICON) {
        auto* l = new QLabel(parent);
        CWinApp* app = AfxGetApp();
        HICON icon = app ? app->LoadIcon(item.iconId) : nullptr;
        if (icon && !icon->images.isEmpty()) l->setPixmap(QPixmap::fromImage(icon->images.first()));
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        w = l;
      } else {
        auto* l = new StaticText(parent);
        l->setWordWrap((kindStyle & 0x1F) != SS_LEFTNOWORDWRAP);
        l->SetWindowText(text);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        w = l;
      }
      break;
    }
    case AfxControlClass::Edit: {
      auto* e = new QLineEdit(text, parent);
      e->setFrame((item.style & WS_BORDER) != 0);
      w = e;
      break;
    }
    case AfxControlClass::ListBox: {
      auto* l = new SingleSelectionList(parent);
      l->setSelectionMode(QAbstractItemView::SingleSelection);
      l->setVerticalScrollBarPolicy((item.style & WS_VSCROLL) ? Qt::ScrollBarAsNeeded
                                                              : Qt::ScrollBarAlwaysOff);
      l->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      l->setProperty(ordavik::ui::detail::kSortedProperty, (kindStyle & LBS_SORT) != 0);
      l->setProperty(ordavik::ui::detail::kNotifyProperty, (kindStyle & LBS_NOTIFY) != 0);
      w = l;
      break;
    }
  }
  const bool tabStop = (item.style & WS_TABSTOP) != 0;
  if (item.kind == AfxControlClass::Static)
    // A click that selects text gives the focus for Copy; Tab and the arrow
    // keys never stop on a static.
    w->setFocusPolicy(dynamic_cast<StaticText*>(w) ? Qt::ClickFocus : Qt::NoFocus);
  else
    w->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
  w->setEnabled((item.style & WS_DISABLED) == 0);
  w->setProperty(kGroupStartProperty, (item.style & WS_GROUP) != 0);
  return w;
}

}  // namespace

BOOL CDialog::Create(UINT templateId, CWnd* parent) {
  if (m_impl->widget || !qApp) return FALSE;
  const AFX_DLGTEMPLATE* t = AfxFindDialogTemplate(templateId);
  if (!t) return FALSE;
  m_templateId = templateId;
  m_parent = parent;
  QWidget* parentWidget = parent ? parent->GetSafeQWidget() : nullptr;
  auto* w = new DialogWidget(this, parentWidget);
  m_impl->widget = w;
  m_widget = w;
  m_id = 0;
  m_dialog = this;

  QFont font = IsFaceShellDialog(t->fontFace)
                   ? QFontDatabase::systemFont(QFontDatabase::GeneralFont)
                   : QFont(ToQString(t->fontFace));
  font.setPointSize(t->pointSize ? t->pointSize : 8);
  w->setFont(font);
  QFontMetrics fm(font);
  const int avgWidth = (fm.horizontalAdvance(QStringLiteral(
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                            26 +
                        1) /
                       2;
  const int height = fm.height();
  auto px = [&](int v) { return MulDiv(v, avgWidth, 4); };
  auto py = [&](int v) { return MulDiv(v, height, 8); };

  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if (t->style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  w->setWindowFlags(flags);
  w->setWindowTitle(ToQString(t->caption));
  w->setFixedSize(px(t->cx), py(t->cy));

  auto* filter = new CtlColorFilter(this, w);
  auto* navigation = new GroupNavigation(w);
  QWidget* previousTabStop = nullptr;
  for (std::size_t i = 0; i < t->itemCount; ++i) {
    const AFX_DLGITEM& item = t->items[i];
    QWidget* c = MakeControl(item, w, &w->defaultButton);
    c->setGeometry(px(item.x), py(item.y), px(item.cx), py(item.cy));
    c->setProperty(kCtlIdProperty, static_cast<int>(item.id));
    c->installEventFilter(filter);
    const int id = item.id;
    if (auto* b = qobject_cast<QPushButton*>(c)) {
      b->installEventFilter(navigation);
      QObject::connect(b, &QPushButton::clicked, w, [this, id] {
        SendMessage(WM_COMMAND, static_cast<WPARAM>(id) | (WPARAM{BN_CLICKED} << 16), 0);
      });
    } else if (auto* l = qobject_cast<QListWidget*>(c)) {
      l->viewport()->setProperty(kCtlIdProperty, id);
      l->viewport()->installEventFilter(filter);
      if (l->property(ordavik::ui::detail::kNotifyProperty).toBool()) {
        // Program changes block the list's signals, so only the user's
        // selections arrive here.
        QObject::connect(l, &QListWidget::itemSelectionChanged, w, [this, id] {
          SendMessage(WM_COMMAND, static_cast<WPARAM>(id) | (WPARAM{LBN_SELCHANGE} << 16), 0);
        });
      }
    }
    if (c->focusPolicy() == Qt::StrongFocus) {
      if (previousTabStop) QWidget::setTabOrder(previousTabStop, c);
      previousTabStop = c;
    }
    c->setVisible((item.style & WS_VISIBLE) != 0);
    m_impl->controls[id] = c;
    m_impl->order.push_back(id);
  }

  // A template at 0,0 is centred on the screen.
  QScreen* screen = QGuiApplication::primaryScreen();
  QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
  if (t->x == 0 && t->y == 0) {
    w->move(CentredIn(avail, w->size()));
    w->centre = true;
  } else {
    w->move(avail.topLeft() + QPoint(px(t->x), py(t->y)));
  }

  m_impl->result = 0;
  w->ended = false;
  BOOL focusFirst = TRUE;
  ordavik::ui::detail::RunGuarded(w, [&] { focusFirst = OnInitDialog(); });
  if (!m_impl->widget || w->ended) return TRUE;
  if (focusFirst) {
    for (int id : m_impl->order) {
      QWidget* c = m_impl->controls[id];
      if (c->focusPolicy() == Qt::StrongFocus && c->isEnabled() && !c->isHidden()) {
        c->setFocus(Qt::TabFocusReason);
        break;
      }
    }
  }
  // A modal window is shown by its modal run, which must be the one to show it.
  if (!m_impl->modal) w->show();
  return TRUE;
}

INT_PTR CDialog::DoModal() {
  if (m_impl->widget) return -1;
  m_impl->modal = true;
  if (!Create(m_templateId, m_parent)) {
    m_impl->modal = false;
    return -1;
  }
  DialogWidget* w = m_impl->widget;
  if (w && !w->ended) w->exec();
  const int result = m_impl->result;
  DestroyWindow();
  m_impl->modal = false;
  return result;
}

BOOL CDialog::DestroyWindow() {
  if (!m_impl || !m_impl->widget) return FALSE;
  DialogWidget* w = m_impl->widget;
  for (auto& [id, wnd] : m_impl->attached) {
    wnd->m_widget = nullptr;
    wnd->m_dialog = nullptr;
  }
  m_impl->attached.clear();
  m_impl->temps.clear();
  m_impl->controls.clear();
  m_impl->order.clear();
  m_impl->widget = nullptr;
  m_widget = nullptr;
  w->ended = true;
  w->hide();
  delete w;
  return TRUE;
}

void CDialog::EndDialog(int result) {
  m_impl->result = result;
  DialogWidget* w = m_impl->widget;
  if (!w) return;
  w->ended = true;
  if (m_impl->modal)
    w->done(result);
  else
    w->hide();
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::OnOK() {
  UpdateData(TRUE);
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// ---- system -----------------------------------------------------------------------------------

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc) {
  return icc && icc->dwSize == sizeof(INITCOMMONCONTROLSEX) ? TRUE : FALSE;
}

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXICON:
    case SM_CYICON:
      return 32;
    default:
      return 0;
  }
}

namespace ordavik::ui::testing {
QWidget* ControlWidget(const CWnd& dialog, int id) {
  CWnd* c = dialog.GetDlgItem(id);
  return c ? c->GetSafeQWidget() : nullptr;
}
}  // namespace ordavik::ui::testing
