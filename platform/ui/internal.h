// SPDX-License-Identifier: Apache-2.0
// Pieces shared by the layer's sources; not for use outside platform/ui.
#pragma once

#include <vector>

#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "platform/ui/afxwin.h"

// An icon handle: its images, largest first.
struct HICON__ {
  QList<QImage> images;
};

namespace ordavik::ui::detail {

inline QString ToQString(const WCHAR* text) { return text ? QString::fromUtf16(text) : QString(); }
inline QString ToQString(const CString& text) { return QString::fromUtf16(text.GetString()); }
inline CString FromQString(const QString& text) {
  return CString(std::u16string(reinterpret_cast<const char16_t*>(text.utf16()),
                                static_cast<std::size_t>(text.size())));
}

// The toolkit layer's own texts, each in every language the program speaks
// (texts/<language>.def).
enum class UiText {
  ButtonOk,
  ButtonCancel,
  ButtonYes,
  ButtonNo,
  PinTitle,
  PinPrompt,
  PinCountLow,
  PinFinalTry,
  HelpFailed,
  UnexpectedError,
  Last = UnexpectedError,
};

// `text` in the user's language (GetUserDefaultUILanguage); in the program's
// default language where that one lacks it (none does: a test checks).
QString Say(UiText text);

// The layer's texts the language `language` lacks.
std::vector<UiText> MissingUiTexts(LANGID language);

// Installs Qt's own translations (Qt's base module, from Qt's translations
// folder) for the user's language, in place of any this function installed
// before: the program's default language (English, in which Qt's texts are
// written) installs none, any other its catalogue, qtbase_<language>. Qt's
// texts of widgets created afterwards follow it. Needs the QApplication
// (false without one). Returns false when the catalogue is missing or
// unreadable (Qt's texts then stay English); true otherwise.
bool InstallToolkitTranslations();

// The layer's own texts, in the user's language.
QString HelpFailedText();
QString UnexpectedErrorText(const QString& detail);

// The application's title for captions (AfxGetApp's, or the program name when
// no application exists).
QString ApplicationTitle();

// The word a message box's button answering `answer` (IDOK, IDCANCEL, IDYES,
// IDNO) shows in the user's language, mnemonic included ("OK"/"ОК",
// "Cancel"/"Отмена"); empty for any other answer. Other dialogs of the layer
// name their buttons with it so that every window speaks one language: Qt's
// own Russian catalogue leaves "OK" in Latin letters.
QString ButtonText(int answer);

// Shows a message box over `owner` (null: DefaultModalOwner()), the owner's
// window disabled while it is open (ModalOwnerGuard); returns the answer or 0.
int ShowMessageBox(QWidget* owner, const QString& text, const QString& caption, UINT type);

// Runs `body`, showing an escaping exception in a message box over `owner`.
// Returns false when an exception was shown.
template <class F>
bool RunGuarded(QWidget* owner, F&& body);

// The wait cursor is lifted while a nested modal window runs.
class WaitCursorPause {
 public:
  WaitCursorPause();
  ~WaitCursorPause();
  WaitCursorPause(const WaitCursorPause&) = delete;
  WaitCursorPause& operator=(const WaitCursorPause&) = delete;

 private:
  bool m_paused = false;
};

// Disables the owner of a modal window for the guard's lifetime, as Windows
// disables the owner of a message box, a modal dialog or the file chooser:
// no input and no accessibility action (a screen reader's "press") reaches
// the owner's window or any of its controls, so no command can start beneath
// the modal window and the owner cannot be closed under it.
//
// Construct it after `modal` exists and before it runs; `owner` is the widget
// it is shown over (any widget of the owner's window; null: no owner, nothing
// is disabled). The owner's whole top-level window is disabled unless it is
// disabled already (a nested modal window over the same owner, or the program
// disabled it): a guard restores only what it disabled itself, so guards nest.
// `modal` stays enabled and usable although it is a child of the disabled
// window. On destruction the window is enabled again, the widget that had its
// focus gets it back (or, when that one is gone, disabled or hidden, the first
// control that takes Tab focus), and the window is activated unless the user
// went to another window meanwhile.
class ModalOwnerGuard {
 public:
  ModalOwnerGuard(QWidget* owner, QWidget* modal);
  ~ModalOwnerGuard();
  ModalOwnerGuard(const ModalOwnerGuard&) = delete;
  ModalOwnerGuard& operator=(const ModalOwnerGuard&) = delete;

 private:
  QPointer<QWidget> m_modal;   // the modal window
  QPointer<QWidget> m_window;  // the window this guard disabled, or null
  QPointer<QWidget> m_focus;   // its focus widget at that moment
};

// Under a Wayland compositor that speaks GNOME's gtk_shell1 (mutter), tells
// it, each time `modal` (a top-level window about to run modally) is shown,
// that its surface is a modal dialog: mutter places only a dialog over its
// parent, and a surface's xdg_toplevel parent alone leaves it a normal
// window, placed beside the others. Gives `modal` its native window for
// that. Elsewhere (X11, offscreen, another compositor) does nothing. Acts
// once per window however often it is called; the watch belongs to the
// window.
void MarkModalForCompositor(QWidget* modal);

// The owner of a modal window the layer shows without one named: the
// innermost open modal window (the main dialog itself while it runs modally),
// else the main window, else the active window; null when none.
QWidget* DefaultModalOwner();

// Under Wayland, where Qt turns out to decorate `window` (a top-level) on the
// client's side with its own frame, whose buttons no flag removes, the window
// drops that frame once shown and draws its own title bar across its top: the
// title, a press to move the window, no button. The window grows by the bar's
// height, its controls (or its layout) move down by as much. Elsewhere (X11,
// offscreen, a compositor that frames the window itself) nothing changes.
// The watch belongs to `window`.
void DrawOwnTitleWhereQtDecorates(QWidget* window);

// The height of the title bar DrawOwnTitleWhereQtDecorates gave `window`
// (0 while it has none): the top of its client area.
int TitleStripHeight(const QWidget* window);

// Name remembered from AfxWinMain or set by tests; empty when none.
QString& ProgramNameOverride();

// Qt property names the layer tags widgets with.
inline constexpr const char* kAnswerProperty = "ordavikAnswer";
inline constexpr const char* kLayerBoxProperty = "ordavikLayerBox";
inline constexpr const char* kOrderProperty = "ordavikOrder";
inline constexpr const char* kSortedProperty = "ordavikSorted";
inline constexpr const char* kNotifyProperty = "ordavikNotify";

}  // namespace ordavik::ui::detail

#include <exception>

template <class F>
bool ordavik::ui::detail::RunGuarded(QWidget* owner, F&& body) {
  QString what;
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    what = QString::fromUtf8(e.what());
  } catch (...) {
    what = QString();
  }
  ShowMessageBox(owner, UnexpectedErrorText(what), ApplicationTitle(), MB_OK | MB_ICONSTOP);
  return false;
}
