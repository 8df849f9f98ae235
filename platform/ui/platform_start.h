// The start of Qt's window-system connection: which Qt platforms are tried,
// and one line and an exit status of the program's own when none starts.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

namespace ordavik::ui::detail {

// The exit status of a start that reached no window system, the same as for
// a start with no display named at all.
inline constexpr int kNoWindowSystemStatus = 1;

// The Qt platforms a start tries, in order: QT_QPA_PLATFORM's ';'-separated
// entries when it is set and not empty (empty entries dropped, each as written,
// arguments after ':' included); otherwise the order Qt itself takes for a
// desktop session: "wayland" when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE
// is "wayland", then "xcb". Read afresh on every call.
QList<QByteArray> PlatformsToTry();

// The one line the program writes to standard error when no platform of
// `tried` started: the program's name `program`, the platforms' names without
// their arguments, and what each kind of session needs (the qt6-wayland
// package, a reachable DISPLAY). No line break at its end.
QString NoPlatformStartedLine(const QString& program, const QList<QByteArray>& tried);

// Held while the QApplication is constructed. Construction names the
// platforms to try to Qt (QT_QPA_PLATFORM, only when the user set none) and
// takes Qt's messages over: those Qt writes while it tries the platforms are
// held back, and Qt's fatal message that none could be initialised instead
// writes NoPlatformStartedLine for `program` and ends the process with
// kNoWindowSystemStatus at once (no destructors run: Qt's state is half made
// then). Destruction, once a platform started, gives QT_QPA_PLATFORM its
// former state (so programs the user starts from here choose afresh), gives
// the message handler back and passes the held messages on to it in order.
// One at a time; not for use from several threads.
class PlatformStart {
 public:
  explicit PlatformStart(const QString& program);
  ~PlatformStart();
  PlatformStart(const PlatformStart&) = delete;
  PlatformStart& operator=(const PlatformStart&) = delete;

 private:
  bool m_setPlatform = false;  // QT_QPA_PLATFORM is the start's own
  bool m_wasSetEmpty = false;  // and was set, empty, before
  QtMessageHandler m_previous = nullptr;
};

}  // namespace ordavik::ui::detail
