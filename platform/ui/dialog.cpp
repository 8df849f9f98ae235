// SPDX-License-Identifier: Apache-2.0
// CDialog: the dialog built from a template (controls, dialog units, Tab and
// arrow-key order, default button, centring) and its modal run.
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <optional>

#include "platform/ui/edit_control.h"
#include "platform/ui/window_internal.h"

using ordavik::ui::detail::DialogWidget;
using ordavik::ui::detail::FromQString;
using ordavik::ui::detail::SingleSelectionList;
using ordavik::ui::detail::StaticText;
using ordavik::ui::detail::ToQString;

namespace {

constexpr const char* kCtlIdProperty = "ordavikCtlId";
// Set on a control whose template item has WS_GROUP: it starts the navigation
// group that the arrow keys stay within.
constexpr const char* kGroupStartProperty = "ordavikGroupStart";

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

}  // namespace

namespace ordavik::ui::detail {

// The dialog's top-level window: keys (Enter, Esc, F1), the window manager's
// close and the dialog's own paint become the messages a dialog gets, and
// the window is centred again once its frame is known.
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
    // Where no window manager or compositor takes Alt+F4 (weston, sway), it
    // reaches the window: the system menu's Close, as the window manager's.
    if (e->key() == Qt::Key_F4 && (e->modifiers() & ~Qt::KeypadModifier) == Qt::AltModifier) {
      if (!ended) m_owner->SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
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

}  // namespace ordavik::ui::detail

using ordavik::ui::detail::CtlColorFilter;
using ordavik::ui::detail::GroupNavigation;

bool AfxWindowAccess::InPaint(const CWnd& wnd) {
  auto* w = dynamic_cast<DialogWidget*>(wnd.m_widget);
  return w && w->inPaint;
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
      auto* e = new ordavik::ui::detail::EditControl(text, parent);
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

// The template's font: the system's dialog font for "MS Shell Dlg" (or no
// face), else the face it names, at its point size (8 when it gives none).
QFont TemplateFont(const AFX_DLGTEMPLATE& t) {
  QFont font = IsFaceShellDialog(t.fontFace) ? QFontDatabase::systemFont(QFontDatabase::GeneralFont)
                                             : QFont(ToQString(t.fontFace));
  font.setPointSize(t.pointSize ? t.pointSize : 8);
  return font;
}

// Dialog units: a template measures everything in fractions of the dialog
// font's average character, so its layout grows with the font instead of
// being tied to pixels. A horizontal unit is a quarter of the average
// character width w, a vertical unit an eighth of the character height h:
// x units are x*w/4 pixels, y units are y*h/8.
//
// Every coordinate and size is converted on its own and rounded to the
// nearest pixel (MulDiv: halves away from zero) rather than truncated, so
// each stays within half a pixel of its exact value: neighbouring controls
// neither overlap nor open a gap wider than a pixel, and a control's size
// does not drift by where it happens to start.
struct DialogUnits {
  int avgWidth;  // w
  int height;    // h
  int X(int v) const { return MulDiv(v, avgWidth, 4); }
  int Y(int v) const { return MulDiv(v, height, 8); }
};

// The units of `font`. w is the advance of the 52 Latin letters averaged and
// rounded to the nearest pixel, halves up: dividing the sum by 26 keeps twice
// the average (truncated), and adding 1 before halving rounds instead of
// dropping the fraction. Truncating would lay out a font whose letters
// average 5.6 px as 5 px, every control 11% narrower and its text cut. h is
// the font's whole line height (ascent and descent), what one line of a
// control's text takes.
DialogUnits UnitsOf(const QFont& font) {
  QFontMetrics fm(font);
  const int avgWidth = (fm.horizontalAdvance(QStringLiteral(
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                            26 +
                        1) /
                       2;
  return {avgWidth, fm.height()};
}

// The window's frame buttons, title and fixed size as the template gives them.
// Every dialog has the close function, menu or not: GNOME's window manager
// (metacity, mutter) closes on Alt+F4 only a window that has it, and the
// Motif hints carry functions, not buttons. A window manager that then draws
// a close button sends the close the dialog takes as Esc.
void ShapeWindow(DialogWidget& w, const AFX_DLGTEMPLATE& t, const DialogUnits& u) {
  Qt::WindowFlags flags =
      Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
  if (t.style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint;
  w.setWindowFlags(flags);
  w.setWindowTitle(ToQString(t.caption));
  w.setFixedSize(u.X(t.cx), u.Y(t.cy));
  ordavik::ui::detail::DrawOwnTitleWhereQtDecorates(&w);
}

// Makes a control's user actions the notifications `dialog` gets: a button's
// click BN_CLICKED, a notifying list's selection LBN_SELCHANGE.
void ConnectControl(CDialog& dialog, DialogWidget& w, QWidget* c, int id, QObject* filter,
                    QObject* navigation) {
  if (auto* b = qobject_cast<QPushButton*>(c)) {
    b->installEventFilter(navigation);
    QObject::connect(b, &QPushButton::clicked, &w, [&dialog, id] {
      dialog.SendMessage(WM_COMMAND, static_cast<WPARAM>(id) | (WPARAM{BN_CLICKED} << 16), 0);
    });
  } else if (auto* l = qobject_cast<QListWidget*>(c)) {
    l->viewport()->setProperty(kCtlIdProperty, id);
    l->viewport()->installEventFilter(filter);
    if (l->property(ordavik::ui::detail::kNotifyProperty).toBool()) {
      // Program changes block the list's signals, so only the user's
      // selections arrive here.
      QObject::connect(l, &QListWidget::itemSelectionChanged, &w, [&dialog, id] {
        dialog.SendMessage(WM_COMMAND, static_cast<WPARAM>(id) | (WPARAM{LBN_SELCHANGE} << 16), 0);
      });
    }
  }
}

// The template's controls made on `w`, in template order, which is also
// their Tab order; `controls` and `order` receive them by id.
void AddControls(CDialog& dialog, DialogWidget& w, const AFX_DLGTEMPLATE& t, const DialogUnits& u,
                 std::map<int, QWidget*>& controls, std::vector<int>& order) {
  auto* filter = new CtlColorFilter(&dialog, &w);
  auto* navigation = new GroupNavigation(&w);
  QWidget* previousTabStop = nullptr;
  for (std::size_t i = 0; i < t.itemCount; ++i) {
    const AFX_DLGITEM& item = t.items[i];
    QWidget* c = MakeControl(item, &w, &w.defaultButton);
    c->setGeometry(u.X(item.x), u.Y(item.y), u.X(item.cx), u.Y(item.cy));
    c->setProperty(kCtlIdProperty, static_cast<int>(item.id));
    c->installEventFilter(filter);
    const int id = item.id;
    ConnectControl(dialog, w, c, id, filter, navigation);
    if (c->focusPolicy() == Qt::StrongFocus) {
      if (previousTabStop) QWidget::setTabOrder(previousTabStop, c);
      previousTabStop = c;
    }
    c->setVisible((item.style & WS_VISIBLE) != 0);
    controls[id] = c;
    order.push_back(id);
  }
}

// Where the template puts the window: centred on the screen for 0,0, else at
// its position within the screen's available area.
void PlaceWindow(DialogWidget& w, const AFX_DLGTEMPLATE& t, const DialogUnits& u) {
  QScreen* screen = QGuiApplication::primaryScreen();
  QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
  if (t.x == 0 && t.y == 0) {
    w.move(CentredIn(avail, w.size()));
    w.centre = true;
  } else {
    w.move(avail.topLeft() + QPoint(u.X(t.x), u.Y(t.y)));
  }
}

// Gives the focus to the first control in `order` that takes it from Tab.
void FocusFirstTabStop(const std::vector<int>& order, const std::map<int, QWidget*>& controls) {
  for (int id : order) {
    QWidget* c = controls.at(id);
    if (c->focusPolicy() == Qt::StrongFocus && c->isEnabled() && !c->isHidden()) {
      c->setFocus(Qt::TabFocusReason);
      return;
    }
  }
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

  const QFont font = TemplateFont(*t);
  w->setFont(font);
  const DialogUnits units = UnitsOf(font);
  ShapeWindow(*w, *t, units);
  AddControls(*this, *w, *t, units, m_impl->controls, m_impl->order);
  PlaceWindow(*w, *t, units);

  m_impl->result = 0;
  w->ended = false;
  BOOL focusFirst = TRUE;
  ordavik::ui::detail::RunGuarded(w, [&] { focusFirst = OnInitDialog(); });
  if (!m_impl->widget || w->ended) return TRUE;
  if (focusFirst) FocusFirstTabStop(m_impl->order, m_impl->controls);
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
