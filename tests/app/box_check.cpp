// SPDX-License-Identifier: Apache-2.0
// Reads three compositor screenshots: the screen before the program showed,
// the dialog, and the dialog while a modal window (a message box, the PIN
// dialog) is open over it, and says whether the modal window lies over the
// dialog: nothing of it outside the dialog's rectangle, and its title strip
// (the dialog's strip colour, the modal window being the active one) inside
// it, below the dialog's own strip. The screens are compared with each other,
// so that any background does (mutter's is a gradient).
//
// Usage: ordavik_box_check <screen.png> <before.png> <boxed.png>
// Exit status: 0 over the dialog; 1 elsewhere or not seen (what is printed);
// 2 bad usage or an unreadable image.
#include <QImage>
#include <QRect>

#include <cstdio>

#include "tests/app/screenshot.h"

namespace {

using ordavik::screenshot::ChangedBox;

// The first row at or below `from` inside `area` with a run of at least
// `length` pixels of `colour`, and that run; a null rectangle when none.
QRect FirstRun(const QImage& shot, const QRect& area, int from, QRgb colour, int length) {
  for (int y = from; y <= area.bottom(); ++y) {
    int start = -1;
    for (int x = area.left(); x <= area.right() + 1; ++x) {
      const bool same = x <= area.right() && shot.pixel(x, y) == colour;
      if (same && start < 0) start = x;
      if (!same && start >= 0) {
        if (x - start >= length) return QRect(start, y, x - start, 1);
        start = -1;
      }
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <screen.png> <before.png> <boxed.png>\n", argv[0]);
    return 2;
  }
  const auto read = [](const char* path) {
    return QImage(QString::fromLocal8Bit(path)).convertToFormat(QImage::Format_RGB32);
  };
  const QImage screen = read(argv[1]);
  const QImage before = read(argv[2]);
  const QImage boxed = read(argv[3]);
  if (screen.isNull() || before.isNull() || boxed.isNull() || screen.size() != before.size() ||
      screen.size() != boxed.size()) {
    std::fprintf(stderr, "cannot read %s, %s and %s as screenshots of one screen\n", argv[1],
                 argv[2], argv[3]);
    return 2;
  }
  const QRect dialog = ChangedBox(screen, before);
  const QRect all = ChangedBox(screen, boxed);
  std::printf("dialog: %dx%d at %d,%d\n", dialog.width(), dialog.height(), dialog.left(),
              dialog.top());
  if (dialog.width() < 200 || dialog.height() < 100) {
    std::printf("no dialog on the first screenshot\n");
    return 1;
  }
  if (!dialog.contains(all)) {
    std::printf("windows reach %dx%d at %d,%d: the modal window is not over the dialog\n",
                all.width(), all.height(), all.left(), all.top());
    return 1;
  }
  // The active window's strip colour, a little below the dialog's top edge.
  const QRgb strip = before.pixel(dialog.left() + 4, dialog.top() + 4);
  const QRect ownStrip = FirstRun(before, dialog, dialog.top(), strip, dialog.width() / 2);
  int below = dialog.top() + 1;
  while (below <= dialog.bottom() && before.pixel(dialog.left() + 4, below) == strip) ++below;
  const QRect boxStrip = FirstRun(boxed, dialog.adjusted(1, 0, -1, 0), below, strip, 120);
  if (ownStrip.isNull() || boxStrip.isNull()) {
    std::printf("no modal window's title strip over the dialog\n");
    return 1;
  }
  std::printf("its title strip: %d px wide at %d,%d, over the dialog\n", boxStrip.width(),
              boxStrip.left(), boxStrip.top());
  return 0;
}
