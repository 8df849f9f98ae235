// CListBox over a single-selection QListWidget: sorted or in adding order, a
// 32-bit value per row, prefix search without regard to case, and no
// selection notice for what the program selects itself.
#include <QCollator>
#include <QLocale>
#include <QSignalBlocker>

#include <optional>
#include <string>

#include "platform/ui/window_internal.h"
#include "platform/win32/locale_name.h"

using ordavik::ui::detail::FromQString;
using ordavik::ui::detail::ToQString;

namespace ordavik::ui::detail {

QItemSelectionModel::SelectionFlags SingleSelectionList::selectionCommand(
    const QModelIndex& index, const QEvent* event) const {
  const auto flags = QListWidget::selectionCommand(index, event);
  if (!index.isValid() || (flags & (QItemSelectionModel::Deselect | QItemSelectionModel::Toggle))) {
    return QItemSelectionModel::NoUpdate;
  }
  return flags;
}

}  // namespace ordavik::ui::detail

namespace {

QListWidget* ListOf(const CWnd* wnd) { return qobject_cast<QListWidget*>(wnd->GetSafeQWidget()); }

// The locale a sorted list orders its rows by: the one the environment names
// for the program's language ("de_DE.UTF-8" sorts as de_DE). A name Qt does
// not know, "C", "POSIX" or none at all sorts as English, the language the
// program then speaks, rather than by code unit, which would put every
// accented or non-Latin name after "Z".
QLocale SortLocale(const std::string& name) {
  const std::string base = name.substr(0, name.find_first_of(".@"));
  const QLocale locale(QString::fromStdString(base));
  if (base.empty() || locale.language() == QLocale::C) {
    return QLocale(QLocale::English, QLocale::UnitedStates);
  }
  return locale;
}

// A collator for the user's locale, without regard to case (so rows that
// differ only in case compare equal and keep the order of adding), made
// again only when the environment names another locale.
const QCollator& RowCollator() {
  static std::optional<std::string> madeFor;
  static QCollator collator;
  std::string name = ordavik::win32::UserLocaleName();
  if (madeFor != name) {
    collator = QCollator(SortLocale(name));
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    madeFor = std::move(name);
  }
  return collator;
}

bool StartsWithNoCase(const QString& text, const QString& prefix) {
  return text.startsWith(prefix, Qt::CaseInsensitive);
}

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
    const QCollator& collator = RowCollator();
    // After every row that compares equal or less, as a sorted list box does;
    // a binary search keeps filling a long list from growing with its square.
    int lo = 0, hi = l->count();
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (collator.compare(l->item(mid)->text(), t) <= 0) {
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
