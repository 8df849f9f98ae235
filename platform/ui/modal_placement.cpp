// SPDX-License-Identifier: Apache-2.0
// Modal windows over their owner under GNOME's Wayland compositor.
//
// mutter places a window over its parent only when the window is a dialog.
// An X11 client says so with its window type; a Wayland client's
// xdg_toplevel parent alone leaves the window a normal one, which mutter
// places beside the windows already there (below the main dialog, flush with
// its left edge). mutter learns of a modal dialog through GNOME's gtk_shell1
// protocol (gtk_surface1.set_modal), which Qt does not speak: this file does,
// with only the messages it sends. The request must reach mutter after the
// surface has its xdg_toplevel role and before its first buffer, which is
// when mutter places a window: the window's first Expose (Qt creates the role
// when it shows the window and attaches a buffer only once it has painted
// what the Expose asked for).
#include <qpa/qplatformnativeinterface.h>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "platform/ui/internal.h"

namespace {

// The two interfaces as the protocol (version 4) defines them: every request
// up to the last one sent (a request is sent by its index), every event (an
// event is dispatched by its index), with their wire signatures.
extern const wl_interface kGtkSurface;
const wl_interface* kGetSurfaceTypes[] = {&kGtkSurface, &wl_surface_interface};
const wl_interface* kNoTypes[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

const wl_message kShellRequests[] = {
    {"get_gtk_surface", "no", kGetSurfaceTypes},
};
const wl_message kShellEvents[] = {
    {"capabilities", "u", kNoTypes},
};
const wl_interface kGtkShell = {"gtk_shell1", 4, 1, kShellRequests, 1, kShellEvents};

enum SurfaceRequest : uint32_t { kSetModal = 1, kRelease = 5 };
const wl_message kSurfaceRequests[] = {
    {"set_dbus_properties", "?s?s?s?s?s?s", kNoTypes},
    {"set_modal", "", kNoTypes},
    {"unset_modal", "", kNoTypes},
    {"present", "u", kNoTypes},
    {"request_focus", "3?s", kNoTypes},
    {"release", "4", kNoTypes},
};
const wl_message kSurfaceEvents[] = {
    {"configure", "a", kNoTypes},
    {"configure_edges", "2a", kNoTypes},
};
const wl_interface kGtkSurface = {"gtk_surface1", 4, 6, kSurfaceRequests, 2, kSurfaceEvents};

// The events name nothing this program acts on; a proxy's listener must
// still have one function per event.
struct ShellListener {
  void (*capabilities)(void*, wl_proxy*, uint32_t);
};
struct SurfaceListener {
  void (*configure)(void*, wl_proxy*, wl_array*);
  void (*configureEdges)(void*, wl_proxy*, wl_array*);
};
const ShellListener kIgnoreShell = {[](void*, wl_proxy*, uint32_t) {}};
const SurfaceListener kIgnoreSurface = {[](void*, wl_proxy*, wl_array*) {},
                                        [](void*, wl_proxy*, wl_array*) {}};

// A listener as libwayland takes it: an array of functions, which it only
// reads.
template <typename Listener>
void Listen(wl_proxy* proxy, const Listener& listener) {
  wl_proxy_add_listener(proxy, reinterpret_cast<void (**)()>(const_cast<Listener*>(&listener)),
                        nullptr);
}

wl_display* QtDisplay() {
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  return native ? static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"))
                : nullptr;
}

wl_surface* QtSurface(QWindow* window) {
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  return native ? static_cast<wl_surface*>(native->nativeResourceForWindow("surface", window))
                : nullptr;
}

struct Found {
  uint32_t name = 0;
  uint32_t version = 0;
};

void OnGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
  if (std::strcmp(interface, kGtkShell.name) == 0) *static_cast<Found*>(data) = {name, version};
}
void OnGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

// The compositor's gtk_shell1, bound once on Qt's connection; null where the
// compositor offers none. Its globals are read on a queue of its own, so that
// Qt's dispatch never sees this registry; the shell itself is then handed to
// Qt's queue, whose dispatch takes its events.
wl_proxy* GtkShell(wl_display* display) {
  static wl_proxy* shell = [display]() -> wl_proxy* {
    wl_event_queue* queue = wl_display_create_queue(display);
    if (!queue) return nullptr;
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    wl_proxy* bound = nullptr;
    if (wrapper) {
      wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
      wl_registry* registry = wl_display_get_registry(wrapper);
      Found found;
      if (registry && wl_registry_add_listener(registry, &kRegistryListener, &found) == 0 &&
          wl_display_roundtrip_queue(display, queue) >= 0 && found.name != 0) {
        bound = static_cast<wl_proxy*>(wl_registry_bind(registry, found.name, &kGtkShell,
                                                        std::min<uint32_t>(found.version, 4)));
      }
      if (bound) {
        Listen(bound, kIgnoreShell);
        wl_proxy_set_queue(bound, nullptr);
      }
      if (registry) wl_registry_destroy(registry);
      wl_proxy_wrapper_destroy(wrapper);
    }
    wl_event_queue_destroy(queue);
    return bound;
  }();
  return shell;
}

// Watches one modal window's QWindow: at the first Expose of each surface
// (Qt makes a new one each time the window is shown) it tells mutter that
// the surface is a modal dialog; the object it gets for that is released
// when the window hides or the watch goes.
class ModalMark : public QObject {
 public:
  // One per window: mutter ends a client that asks twice for one surface.
  static constexpr const char* kName = "ordavikModalMark";

  ModalMark(QWindow* window, wl_proxy* shell) : QObject(window), m_window(window), m_shell(shell) {
    setObjectName(QLatin1String(kName));
    window->installEventFilter(this);
  }
  ~ModalMark() override { Release(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == m_window) {
      if (event->type() == QEvent::Expose) Mark();
      if (event->type() == QEvent::Hide) Release();
    }
    return false;
  }

 private:
  void Mark() {
    wl_surface* surface = QtSurface(m_window);
    if (!surface || surface == m_marked) return;
    Release();
    m_gtkSurface = wl_proxy_marshal_flags(m_shell, 0, &kGtkSurface, wl_proxy_get_version(m_shell),
                                          0, nullptr, surface);
    if (!m_gtkSurface) return;
    Listen(m_gtkSurface, kIgnoreSurface);
    wl_proxy_marshal_flags(m_gtkSurface, kSetModal, nullptr, wl_proxy_get_version(m_gtkSurface), 0);
    m_marked = surface;
  }

  void Release() {
    if (!m_gtkSurface) return;
    // Before version 4 the protocol has no destructor: the compositor's
    // object then goes with the surface.
    if (wl_proxy_get_version(m_gtkSurface) >= 4) {
      wl_proxy_marshal_flags(m_gtkSurface, kRelease, nullptr, wl_proxy_get_version(m_gtkSurface),
                             WL_MARSHAL_FLAG_DESTROY);
    } else {
      wl_proxy_destroy(m_gtkSurface);
    }
    m_gtkSurface = nullptr;
    m_marked = nullptr;
  }

  QPointer<QWindow> m_window;
  wl_proxy* m_shell;
  wl_proxy* m_gtkSurface = nullptr;
  wl_surface* m_marked = nullptr;
};

}  // namespace

namespace ordavik::ui::detail {

void MarkModalForCompositor(QWidget* modal) {
  if (!modal || !modal->isWindow()) return;
  if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return;
  wl_display* display = QtDisplay();
  wl_proxy* shell = display ? GtkShell(display) : nullptr;
  if (!shell) return;
  // The QWindow exists once the widget has a native window; the watch
  // belongs to it and goes with it.
  modal->winId();
  QWindow* window = modal->windowHandle();
  if (window &&
      !window->findChild<QObject*>(QLatin1String(ModalMark::kName), Qt::FindDirectChildrenOnly)) {
    new ModalMark(window, shell);
  }
}

}  // namespace ordavik::ui::detail
