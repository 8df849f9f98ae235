// SPDX-License-Identifier: Apache-2.0
// Test access to the toolkit layer: the real widgets behind controls, and
// helpers that answer modal boxes and choosers from inside their modal loops.
// Not part of the toolkit surface; built into ordavik_ui_testing, which the
// program does not link, and kept in the namespace `testing`, which the
// program's symbols are checked to be free of (tests/res/no_test_hooks.sh).
//
// Every helper here works on the UI thread with a QApplication present (the
// tests' offscreen platform).
#pragma once

#include <functional>
#include <memory>

#include <QImage>
#include <QString>
#include <QStringList>

#include "platform/ui/afxwin.h"

class QWidget;

namespace ordavik::ui::testing {

// The widget of control `id` in `dialog` (null when none or not created).
// Kinds: static text QLabel (its text() is what is shown, cut to fit; the
// window text is GetWindowText's), icon QLabel, push button QPushButton, edit
// QLineEdit, list box QListWidget.
QWidget* ControlWidget(const CWnd& dialog, int id);

// What a message box showed when it appeared.
struct BoxSeen {
  bool appeared = false;
  QString caption;
  QString text;
  QStringList buttons;    // button texts in the order shown
  QString defaultButton;  // text of the default button
  int icon = 0;           // MB_ICONHAND/QUESTION/EXCLAMATION/ASTERISK or 0
};

// Answers the next message box(es) from the layer: while it lives, polls the
// event loop; when a box from AfxMessageBox/CWnd::MessageBox is the active
// modal window, records what it shows and presses the button whose answer is
// `answer` (IDOK, IDYES, ...). With `times` > 1 answers that many boxes; the
// list of boxes seen grows with each. A box without that button stays open
// (the test then fails on its own, after the box is closed by the destructor
// with its escape/first button, so no test hangs).
class BoxAnswerer {
 public:
  explicit BoxAnswerer(int answer, int times = 1);
  ~BoxAnswerer();
  BoxAnswerer(const BoxAnswerer&) = delete;
  BoxAnswerer& operator=(const BoxAnswerer&) = delete;
  // The first box seen (appeared false when none was).
  const BoxSeen& Seen() const;
  const std::vector<BoxSeen>& All() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Answers the next file chooser of CFileDialog: once it is the active window
// with the focus in its name field, records its settings, then either types
// `path` into that field (relative to the folder it opens, when `path` is
// there) and accepts, or (cancel true) rejects it.
struct ChooserSeen {
  bool appeared = false;
  QStringList nameFilters;
  QStringList filterShown;  // the file-type list's entries as the user reads them
  QString defaultSuffix;
  QString initialName;  // the name field's text when it appeared
  bool acceptOpen = false;
  QStringList labels;   // texts of its visible labels, in creation order
  QStringList buttons;  // texts of its visible push buttons, in creation order
  QImage picture;       // the chooser as it was painted when it appeared
};
class ChooserAnswerer {
 public:
  ChooserAnswerer(QString path, bool cancel = false);
  ~ChooserAnswerer();
  ChooserAnswerer(const ChooserAnswerer&) = delete;
  ChooserAnswerer& operator=(const ChooserAnswerer&) = delete;
  const ChooserSeen& Seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Runs `dialog.DoModal()`; once its window is shown and active, calls
// `whileOpen` inside the modal loop. If the dialog is still open after
// `whileOpen` returns, ends it with IDCANCEL. Returns DoModal's result.
INT_PTR RunModal(CDialog& dialog, const std::function<void()>& whileOpen);

// Paints `window` (its widget and children) into an image, as the screen
// would show it; the layer's paint handlers and colour requests run.
QImage RenderWindow(const CWnd& window);

// Sets the title the layer uses for message-box captions, as if the program
// had been started under `argv0`; empty restores the automatic title.
void SetProgramName(const QString& argv0);

// Installs Qt's translations for the user's language as AfxWinMain does at
// start-up (replacing those installed before); see
// detail::InstallToolkitTranslations for the result.
bool InstallToolkitTranslations();

// How many of the layer's own texts (button names, the PIN dialog's, the
// help and error boxes') the language `language` lacks.
std::size_t MissingLayerTexts(LANGID language);

}  // namespace ordavik::ui::testing
