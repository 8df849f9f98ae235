// SPDX-License-Identifier: Apache-2.0
// Reads two compositor screenshots of the dialog on a plain background, one
// before a message box opened over it and one while the box is open, and
// says whether the box lies over the dialog: nothing of it outside the
// dialog's rectangle, and its title strip (the dialog's strip colour, the
// box being the active window) inside it, below the dialog's own strip.
//
// Usage: ordavik_box_check <before.png> <boxed.png> <background as #rrggbb>
// Exit status: 0 over the dialog; 1 elsewhere or not seen (what is printed);
// 2 bad usage or an unreadable image.
#include <QColor>
#include <QImage>
#include <QRect>

#include <cstdio>

#include "tests/app/screenshot.h"

namespace {

using ordavik::screenshot::WindowBox;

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
    std::fprintf(stderr, "usage: %s <before.png> <boxed.png> <#rrggbb>\n", argv[0]);
    return 2;
  }
  const QImage before =
      QImage(QString::fromLocal8Bit(argv[1])).convertToFormat(QImage::Format_RGB32);
  const QImage boxed =
      QImage(QString::fromLocal8Bit(argv[2])).convertToFormat(QImage::Format_RGB32);
  const QColor background(QString::fromLatin1(argv[3]));
  if (before.isNull() || boxed.isNull() || !background.isValid()) {
    std::fprintf(stderr, "cannot read %s, %s or %s\n", argv[1], argv[2], argv[3]);
    return 2;
  }
  const QRect dialog = WindowBox(before, background.rgb());
  const QRect all = WindowBox(boxed, background.rgb());
  std::printf("dialog: %dx%d at %d,%d\n", dialog.width(), dialog.height(), dialog.left(),
              dialog.top());
  if (dialog.width() < 200 || dialog.height() < 100) {
    std::printf("no dialog on the first screenshot\n");
    return 1;
  }
  if (all != dialog) {
    std::printf("windows reach %dx%d at %d,%d: the box is not over the dialog\n", all.width(),
                all.height(), all.left(), all.top());
    return 1;
  }
  // The active window's strip colour, a little below the dialog's top edge.
  const QRgb strip = before.pixel(dialog.left() + 4, dialog.top() + 4);
  const QRect ownStrip = FirstRun(before, dialog, dialog.top(), strip, dialog.width() / 2);
  int below = dialog.top() + 1;
  while (below <= dialog.bottom() && before.pixel(dialog.left() + 4, below) == strip) ++below;
  const QRect boxStrip = FirstRun(boxed, dialog.adjusted(1, 0, -1, 0), below, strip, 120);
  if (ownStrip.isNull() || boxStrip.isNull()) {
    std::printf("no box's title strip over the dialog\n");
    return 1;
  }
  std::printf("box's title strip: %d px wide at %d,%d, over the dialog\n", boxStrip.width(),
              boxStrip.left(), boxStrip.top());
  return 0;
}
