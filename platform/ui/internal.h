// Pieces shared by the layer's sources; not for use outside platform/ui.
#pragma once

#include <QIcon>
#include <QImage>
#include <QString>

#include "platform/ui/afxwin.h"

// An icon handle: its images, largest first.
struct HICON__ {
  QList<QImage> images;
  QIcon ToQIcon() const;
};

namespace ordavik::ui::detail {

inline QString ToQString(const WCHAR* text) { return text ? QString::fromUtf16(text) : QString(); }
inline QString ToQString(const CString& text) { return QString::fromUtf16(text.GetString()); }
inline CString FromQString(const QString& text) {
  return CString(std::u16string(reinterpret_cast<const char16_t*>(text.utf16()),
                                static_cast<std::size_t>(text.size())));
}

// True when the user's interface language is Russian.
bool UserLanguageIsRussian();

// The layer's own texts, in the user's language.
QString HelpFailedText();
QString UnexpectedErrorText(const QString& detail);

// The application's title for captions (AfxGetApp's, or the program name when
// no application exists).
QString ApplicationTitle();

// Shows a message box over `owner` (null: the main window or the active modal
// window); returns the answer or 0.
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
