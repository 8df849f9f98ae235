// SPDX-License-Identifier: Apache-2.0
// CListBox over a single-selection QListWidget: sorted or in adding order, a
// 32-bit value per row, prefix search without regard to case, and no
// selection notice for what the program selects itself.
#include <locale.h>
#include <wchar.h>

#include <QSignalBlocker>

#include <string>

#include "platform/ui/window_internal.h"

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

// How a sorted list orders its rows: as the C library collates for the
// user's LC_COLLATE (LC_ALL, then LC_COLLATE, then LANG, as `sort` reads
// them), so that the list agrees with the rest of the system's sorted output;
// the interface language has no say. A locale the system does not have
// collates as "C", as it does for `sort`. Read once per fill: made when the
// list is emptied (or first filled) and kept by the list until the next.
class RowCollation : public QObject {
 public:
  static constexpr const char* kName = "ordavikRowCollation";

  explicit RowCollation(QListWidget* list) : QObject(list) {
    setObjectName(QString::fromLatin1(kName));
    m_locale = newlocale(LC_COLLATE_MASK, "", nullptr);
    if (m_locale == nullptr) m_locale = newlocale(LC_COLLATE_MASK, "C", nullptr);
  }
  ~RowCollation() override {
    if (m_locale != nullptr) freelocale(m_locale);
  }
  RowCollation(const RowCollation&) = delete;
  RowCollation& operator=(const RowCollation&) = delete;

  // The text as it is collated: in capitals, as `sort -f` folds case, so rows
  // that differ only in case compare equal.
  static std::wstring Key(const QString& text) { return text.toUpper().toStdWString(); }

  // <0, 0, >0 as `a` collates before, with or after `b` (keys from Key).
  int Compare(const std::wstring& a, const std::wstring& b) const {
    if (m_locale == nullptr) return a.compare(b);
    return wcscoll_l(a.c_str(), b.c_str(), m_locale);
  }

 private:
  locale_t m_locale = nullptr;
};

RowCollation* CollationOf(QListWidget* list) {
  return list->findChild<RowCollation*>(QString::fromLatin1(RowCollation::kName),
                                        Qt::FindDirectChildrenOnly);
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
    delete CollationOf(l);
    if (l->property(ordavik::ui::detail::kSortedProperty).toBool()) new RowCollation(l);
  }
}

int CListBox::AddString(const WCHAR* text) {
  QListWidget* l = ListOf(this);
  if (!l) return LB_ERR;
  QString t = ToQString(text);
  int at = l->count();
  if (l->property(ordavik::ui::detail::kSortedProperty).toBool()) {
    const RowCollation* collation = CollationOf(l);
    if (collation == nullptr) collation = new RowCollation(l);
    const std::wstring key = RowCollation::Key(t);
    // After every row that compares equal or less, as a sorted list box does;
    // a binary search keeps filling a long list from growing with its square.
    int lo = 0, hi = l->count();
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (collation->Compare(RowCollation::Key(l->item(mid)->text()), key) <= 0) {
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
