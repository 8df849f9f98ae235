// SPDX-License-Identifier: Apache-2.0
// What the window sources of the layer share: the widgets behind static texts
// and list boxes, the dialog's and the device context's private state, and
// the one door into CWnd's private parts. Private to platform/ui.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <map>
#include <memory>
#include <vector>

#include "platform/ui/internal.h"

// Message dispatch and colour requests reach into CWnd; this friend is the
// only way the window sources do.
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

namespace ordavik::ui::detail {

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
  explicit StaticText(QWidget* parent);

  // The window text, kept exactly as the program set it.
  void SetWindowText(const QString& text);
  const QString& WindowText() const { return m_window; }

 protected:
  bool event(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

  // Qt's own menu would copy the ellipsis instead of the hidden rest. Its
  // texts are Qt's, so Qt's translations apply to them.
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  // Shows as much of the whole text as fits the rectangle.
  void Refit();
  QString Fit(const QString& whole) const;

  // Copies the selection; one that runs into the ellipsis takes the hidden
  // rest of the text with it.
  void Copy() const;

  QString m_window;  // as set
  QString m_whole;   // as read: line breaks as LF, none at the end
  QString m_shown;   // what fits, with the ellipsis when cut
};

// A single-selection list box: the user moves its selection but, unlike a
// plain Qt list, cannot clear it (Ctrl+click on the selected row, a click
// below the last row). The program would otherwise be told of a change that
// leaves no row to read.
class SingleSelectionList : public QListWidget {
 public:
  using QListWidget::QListWidget;

 protected:
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event) const override;
};

// The dialog's own top-level widget (dialog.cpp).
class DialogWidget;

}  // namespace ordavik::ui::detail

struct CDialog::Impl {
  QPointer<ordavik::ui::detail::DialogWidget> widget;
  std::map<int, QWidget*> controls;
  std::vector<int> order;
  std::map<int, CWnd*> attached;
  std::map<int, std::unique_ptr<CWnd>> temps;
  int result = 0;
  bool modal = false;
};
