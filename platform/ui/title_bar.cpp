// SPDX-License-Identifier: Apache-2.0
// The title bar a window draws itself under Wayland when Qt would decorate it
// on the client's side: Qt's own decoration (the bradient plugin) draws
// minimise, maximise and close buttons whatever the window's flags ask for,
// and a compositor that decorates no client (weston) draws nothing in their
// place. A compositor that decorates its clients (xdg-
// decoration, as KDE's does) leaves Qt with no frame to draw; the window is
// then left to it.
#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QLayout>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QWindow>

#include "platform/ui/internal.h"

namespace {

constexpr const char* kStripHeightProperty = "ordavikTitleStripHeight";

// The strip across the top of the window: the title, centred and cut with an
// ellipsis when too long, and a press that lets the compositor move the
// window. No button, no menu, and nothing that takes the focus.
class TitleStrip : public QWidget {
 public:
  explicit TitleStrip(QWidget* window) : QWidget(window) {
    setObjectName(QStringLiteral("ordavikTitleStrip"));
    setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(false);
  }

  static int HeightFor(const QWidget* window) {
    QFont bold = window->font();
    bold.setBold(true);
    return QFontMetrics(bold).height() + 12;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QWidget* top = window();
    const QPalette::ColorGroup group =
        top->isActiveWindow() ? QPalette::Active : QPalette::Inactive;
    p.fillRect(rect(), palette().color(group, QPalette::Window).darker(112));
    p.setPen(palette().color(group, QPalette::Mid));
    p.drawLine(rect().bottomLeft(), rect().bottomRight());
    QFont bold = font();
    bold.setBold(true);
    p.setFont(bold);
    p.setPen(palette().color(group, QPalette::WindowText));
    const QRect text = rect().adjusted(8, 0, -8, -1);
    p.drawText(text, Qt::AlignCenter,
               QFontMetrics(bold).elidedText(top->windowTitle(), Qt::ElideRight, text.width()));
  }

  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && window()->windowHandle()) {
      window()->windowHandle()->startSystemMove();
    }
    e->accept();
  }
};

// Watches one top-level window on the Wayland platform: once Qt turns out to
// decorate it (its frame margins, which only a client-side decoration has),
// the window drops Qt's frame and gets the strip.
class WaylandTitleWatch : public QObject {
 public:
  explicit WaylandTitleWatch(QWidget* window) : QObject(window), m_window(window) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched != m_window) return false;
    switch (e->type()) {
      case QEvent::Resize:
        if (m_strip) m_strip->setGeometry(0, 0, m_window->width(), m_strip->height());
        [[fallthrough]];
      case QEvent::Show:
      case QEvent::Paint:
      case QEvent::WindowActivate:
      case QEvent::UpdateRequest:
        if (!m_strip && !m_checkPending) {
          // After the event: the platform window takes its frame only once
          // it is shown, after the widget's own Show.
          m_checkPending = true;
          QMetaObject::invokeMethod(
              this, [this] { Check(); }, Qt::QueuedConnection);
        }
        break;
      case QEvent::WindowTitleChange:
      case QEvent::ActivationChange:
        if (m_strip) m_strip->update();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  void Check() {
    m_checkPending = false;
    if (!m_window || m_strip) return;
    QWindow* handle = m_window->windowHandle();
    if (!handle || !handle->isVisible() || handle->frameMargins().isNull()) return;
    TakeOwnTitle(handle);
  }

  void TakeOwnTitle(QWindow* handle) {
    const Qt::WindowFlags flags = m_window->windowFlags() | Qt::FramelessWindowHint;
    // On the platform window alone: through the widget, Qt would hide and
    // create the window anew.
    m_window->overrideWindowFlags(flags);
    handle->setFlags(flags);
    const int height = TitleStrip::HeightFor(m_window);
    m_window->setProperty(kStripHeightProperty, height);
    if (m_window->layout()) {
      QMargins margins = m_window->contentsMargins();
      margins.setTop(margins.top() + height);
      m_window->setContentsMargins(margins);
    } else {
      for (QObject* child : m_window->children()) {
        if (auto* w = qobject_cast<QWidget*>(child); w && !w->isWindow()) {
          w->move(w->pos() + QPoint(0, height));
        }
      }
    }
    const QSize size = m_window->size() + QSize(0, height);
    if (m_window->minimumSize() == m_window->maximumSize()) {
      m_window->setFixedSize(size);
    } else {
      m_window->resize(size);
    }
    m_strip = new TitleStrip(m_window);
    m_strip->setGeometry(0, 0, m_window->width(), height);
    m_strip->show();
  }

  QPointer<QWidget> m_window;
  QPointer<TitleStrip> m_strip;
  bool m_checkPending = false;
};

}  // namespace

namespace ordavik::ui::detail {

void DrawOwnTitleWhereQtDecorates(QWidget* window) {
  if (!window || !window->isWindow()) return;
  if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return;
  new WaylandTitleWatch(window);
}

int TitleStripHeight(const QWidget* window) {
  return window ? window->property(kStripHeightProperty).toInt() : 0;
}

}  // namespace ordavik::ui::detail
