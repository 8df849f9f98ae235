// SPDX-License-Identifier: Apache-2.0
// Qt ends a start that finds no usable platform with qFatal (SIGABRT) after
// several lines of its own; a user who started the program without
// qt6-wayland in a Wayland session gets one line that says what was tried,
// and a status a script can test.
#include "platform/ui/platform_start.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include <QMessageLogContext>

namespace {

struct HeldMessage {
  QtMsgType type;
  QByteArray category, file, function;
  int line;
  QString text;
};

QString g_program;
QList<QByteArray> g_tried;
std::vector<HeldMessage> g_held;

void HoldOrEnd(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    const QByteArray line =
        ordavik::ui::detail::NoPlatformStartedLine(g_program, g_tried).toLocal8Bit() + '\n';
    // write(2), not stdio: nothing else of the process is in a state to trust.
    ssize_t ignored = write(STDERR_FILENO, line.constData(), static_cast<size_t>(line.size()));
    (void)ignored;
    _exit(ordavik::ui::detail::kNoWindowSystemStatus);
  }
  g_held.push_back({type, QByteArray(context.category), QByteArray(context.file),
                    QByteArray(context.function), context.line, text});
}

}  // namespace

namespace ordavik::ui::detail {

QList<QByteArray> PlatformsToTry(int argc, const char* const* argv) {
  QList<QByteArray> platforms;
  QByteArray chosen = qgetenv("QT_QPA_PLATFORM");
  for (int i = 1; argv && i + 1 < argc; ++i) {
    const QByteArray arg(argv[i]);
    if (arg == "-platform" || arg == "--platform") chosen = argv[++i];
  }
  if (!chosen.isEmpty()) {
    for (const QByteArray& entry : chosen.split(';')) {
      if (!entry.isEmpty()) platforms.push_back(entry);
    }
    return platforms;
  }
  if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY") || qgetenv("XDG_SESSION_TYPE") == "wayland") {
    platforms.push_back("wayland");
  }
  platforms.push_back("xcb");
  return platforms;
}

QString NoPlatformStartedLine(const QString& program, const QList<QByteArray>& tried) {
  QStringList names;
  for (const QByteArray& platform : tried) {
    names.push_back(QString::fromLocal8Bit(platform.split(':').first()));
  }
  return QStringLiteral(
             "%1: no window system could be reached (Qt platforms tried: %2); a Wayland "
             "session needs the package qt6-wayland, an X11 session a reachable DISPLAY.")
      .arg(program, names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", ")));
}

PlatformStart::PlatformStart(const QString& program, int argc, const char* const* argv) {
  g_program = program;
  g_tried = PlatformsToTry(argc, argv);
  g_held.clear();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !g_tried.isEmpty()) {
    // Named to Qt so that what it tries is what the line would report.
    m_wasSetEmpty = qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
    QByteArray list;
    for (const QByteArray& platform : g_tried) list += (list.isEmpty() ? "" : ";") + platform;
    qputenv("QT_QPA_PLATFORM", list);
    m_setPlatform = true;
  }
  m_previous = qInstallMessageHandler(HoldOrEnd);
}

PlatformStart::~PlatformStart() {
  qInstallMessageHandler(m_previous);
  if (m_setPlatform && m_wasSetEmpty) qputenv("QT_QPA_PLATFORM", QByteArray());
  if (m_setPlatform && !m_wasSetEmpty) qunsetenv("QT_QPA_PLATFORM");
  std::vector<HeldMessage> held;
  held.swap(g_held);
  for (const HeldMessage& m : held) {
    const QMessageLogContext context(m.file.isEmpty() ? nullptr : m.file.constData(), m.line,
                                     m.function.isEmpty() ? nullptr : m.function.constData(),
                                     m.category.isEmpty() ? nullptr : m.category.constData());
    qt_message_output(m.type, context, m.text);
  }
}

}  // namespace ordavik::ui::detail
