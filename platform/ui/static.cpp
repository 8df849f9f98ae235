// SPDX-License-Identifier: Apache-2.0
// The static control's text widget: cut to its template rectangle with an
// ellipsis, the whole text kept for the tooltip, accessibility and copying.
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMenu>
#include <QTextLayout>
#include <QToolTip>

#include "platform/ui/window_internal.h"

namespace ordavik::ui::detail {

// Shows a plain-text label cut to its rectangle while keeping the full text available. Text set by
// the caller, a resize or a font change all lead to Refit, which normalises the line ends, has Fit
// shorten the result and hands that to QLabel. The tooltip, the accessible name and Copy draw on
// the uncut text instead.
StaticText::StaticText(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void StaticText::SetWindowText(const QString& text) {
  m_window = text;
  Refit();
}

bool StaticText::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    if (m_shown != m_whole)
      QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), m_whole, this, rect());
    else
      QToolTip::hideText();
    return true;
  }
  return QLabel::event(e);
}

void StaticText::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  Refit();
}

void StaticText::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  if (e->type() == QEvent::FontChange) Refit();
}

void StaticText::keyPressEvent(QKeyEvent* e) {
  if (e->matches(QKeySequence::Copy)) {
    Copy();
  } else if (e->matches(QKeySequence::SelectAll)) {
    // The selection includes the ellipsis of a cut text, so a following Copy yields the whole
    // text.
    setSelection(0, static_cast<int>(text().size()));
  } else {
    QLabel::keyPressEvent(e);
    return;
  }
  e->accept();
}

void StaticText::contextMenuEvent(QContextMenuEvent* e) {
  QMenu menu(this);
  QAction* copy = menu.addAction(QCoreApplication::translate("QWidgetTextControl", "&Copy"),
                                 QKeySequence::Copy, this, [this] { Copy(); });
  copy->setEnabled(hasSelectedText());
  menu.addAction(QCoreApplication::translate("QWidgetTextControl", "Select All"),
                 QKeySequence::SelectAll, this,
                 [this] { setSelection(0, static_cast<int>(text().size())); });
  menu.exec(e->globalPos());
}

void StaticText::Refit() {
  QString whole = m_window;
  // Pairs go first; otherwise the next replacement would turn each "\r\n" into two line breaks.
  whole.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  whole.replace(u'\r', u'\n');
  while (whole.endsWith(u'\n')) whole.chop(1);
  m_whole = whole;
  m_shown = Fit(whole);
  QLabel::setText(m_shown);
  setAccessibleName(m_whole);
}

QString StaticText::Fit(const QString& whole) const {
  const QRect r = contentsRect();
  if (!wordWrap() || whole.isEmpty() || r.width() <= 0 || r.height() <= 0) return whole;
  const QFontMetricsF fm(font());
  QString laid = whole;
  // QTextLayout breaks lines at LineSeparator, not at '\n'. The swap is one character for one, so
  // line positions in `laid` also index `whole`.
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
    // The first line is kept even if too tall. With a line spacing of 16, a font height of 15 and
    // a rectangle 40 high, the third line needs 2 * 16 + 15 = 47, so two lines stay.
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
    // Both halves of a surrogate pair go together, so no broken character is left before the
    // ellipsis.
    last.chop(last.size() > 1 && last.back().isLowSurrogate() ? 2 : 1);
  }
  return whole.left(lastStart) + last + ellipsis;
}

void StaticText::Copy() const {
  const int start = selectionStart();
  if (start < 0) return;
  const auto length = selectedText().size();
  // A cut text is a prefix of the whole plus one ellipsis, so selection offsets fit both. If
  // "Hello world" shows as "Hello wo…", selecting the last 3 characters gives 6 + 3 >= 9 and
  // copies "world".
  const bool intoCut = m_shown != m_whole && start + length >= m_shown.size();
  QGuiApplication::clipboard()->setText(intoCut ? m_whole.mid(start) : m_whole.mid(start, length));
}

}  // namespace ordavik::ui::detail
