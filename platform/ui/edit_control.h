// SPDX-License-Identifier: Apache-2.0
// The edit control of a dialog template, and what assistive technologies
// may do with it. Nothing outside platform/ui/ includes this header.
#pragma once

#include <QLineEdit>

namespace ordavik::ui::detail {

// A one-line edit control. Its accessible interface (a screen reader's, voice
// control's) reads its text, cursor and selection as Qt's own does, but
// changes the text only while the control is enabled: Qt's would change a
// disabled control's text, and a dialog is disabled while a modal window is
// open over it, when no input of any kind may reach it.
class EditControl : public QLineEdit {
 public:
  // `text` is the control's first text; `parent` owns it.
  EditControl(const QString& text, QWidget* parent);
};

}  // namespace ordavik::ui::detail
