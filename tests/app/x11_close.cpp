// SPDX-License-Identifier: Apache-2.0
// Asks an X window to close the way a window manager's close button (or
// Alt+F4) does: a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, sent
// to the window itself. The real-window test runs under Xvfb without a window
// manager, where nothing else delivers a close request (wmctrl -c and xdotool
// key alt+F4 need a window manager to act on them; xdotool windowclose
// destroys the window instead of asking it to close).
//
// Usage: ordavik_x11_close <window id>   (decimal or 0x hex; $DISPLAY)
// Exit status: 0 sent; 1 bad usage or no display; 2 the window does not take
// WM_DELETE_WINDOW (a window manager would then kill its client instead).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <window id>\n", argv[0]);
    return 1;
  }
  char* end = nullptr;
  const unsigned long id = std::strtoul(argv[1], &end, 0);
  if (end == argv[1] || *end != '\0' || id == 0) {
    std::fprintf(stderr, "%s: bad window id '%s'\n", argv[0], argv[1]);
    return 1;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
    return 1;
  }
  const Window window = static_cast<Window>(id);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);

  Atom* offered = nullptr;
  int count = 0;
  bool takesDelete = false;
  if (XGetWMProtocols(display, window, &offered, &count) != 0) {
    for (int i = 0; i < count; ++i) takesDelete = takesDelete || offered[i] == deleteWindow;
    XFree(offered);
  }
  if (!takesDelete) {
    std::fprintf(stderr, "%s: window 0x%lx does not take WM_DELETE_WINDOW\n", argv[0], id);
    XCloseDisplay(display);
    return 2;
  }

  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(deleteWindow);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
