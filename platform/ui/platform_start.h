// SPDX-License-Identifier: Apache-2.0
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

// The Qt platforms a start with the arguments `argv` (`argc` of them, the
// program's name first) tries, in order: the value of the last "-platform"
// (or "--platform") argument followed by one, else QT_QPA_PLATFORM when it is
// set and not empty; either as its ';'-separated entries (empty ones dropped,
// each as written, arguments after ':' included). Otherwise the order Qt
// itself takes for a desktop session: "wayland" when WAYLAND_DISPLAY is set
// or XDG_SESSION_TYPE is "wayland", then "xcb". Reads the environment afresh.
QList<QByteArray> PlatformsToTry(int argc, const char* const* argv);

// The one line the program writes to standard error when no platform of
// `tried` started: the program's name `program`, the platforms' names without
// their arguments, and what each kind of session needs (the qt6-wayland
// package, a reachable DISPLAY). No line break at its end.
QString NoPlatformStartedLine(const QString& program, const QList<QByteArray>& tried);

// Held while the QApplication is constructed from `argc` and `argv`.
// Construction names the platforms to try to Qt (QT_QPA_PLATFORM, only when
// the user named none, neither there nor as an argument) and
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
  PlatformStart(const QString& program, int argc, const char* const* argv);
  ~PlatformStart();
  PlatformStart(const PlatformStart&) = delete;
  PlatformStart& operator=(const PlatformStart&) = delete;

 private:
  bool m_setPlatform = false;  // QT_QPA_PLATFORM is the start's own
  bool m_wasSetEmpty = false;  // and was set, empty, before
  QtMessageHandler m_previous = nullptr;
};

}  // namespace ordavik::ui::detail
