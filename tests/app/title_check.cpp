// SPDX-License-Identifier: Apache-2.0
// Reads a compositor's screenshot of one window on a plain background and
// says whether the window's title bar shows a title and nothing else: Qt's
// own Wayland decoration draws its buttons (minimise, maximise, close) at the
// bar's right end and the window's icon at its left; a bar without them is
// one plain colour on both sides of the title.
//
// Usage: ordavik_title_check <screenshot.png> <background as #rrggbb>
// Exit status: 0 a title and no button; 1 something else in the bar (what is
// printed); 2 bad usage or an unreadable image; 3 no window on the screenshot
// yet (the caller takes another).
#include <QColor>
#include <QImage>
#include <QRect>
#include <QSet>

#include <cstdio>

#include "tests/app/screenshot.h"

namespace {

using ordavik::screenshot::WindowBox;

// The rows of the bar that are looked at: below its top edge and above the
// bottom of the shortest bar a title's font leaves, and within the band where
// Qt's decoration draws its 18-pixel buttons (rows 6 to 24 of its 30).
constexpr int kBandTop = 3;
constexpr int kBandBottom = 18;

// The distinct colours of the pixels in `area`.
QSet<QRgb> Colours(const QImage& shot, const QRect& area) {
  QSet<QRgb> colours;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) colours.insert(shot.pixel(x, y));
  }
  return colours;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <screenshot.png> <#rrggbb>\n", argv[0]);
    return 2;
  }
  const QImage shot = QImage(QString::fromLocal8Bit(argv[1])).convertToFormat(QImage::Format_RGB32);
  const QColor background(QString::fromLatin1(argv[2]));
  if (shot.isNull() || !background.isValid()) {
    std::fprintf(stderr, "cannot read %s or %s\n", argv[1], argv[2]);
    return 2;
  }
  const QRect box = WindowBox(shot, background.rgb());
  if (box.isNull() || box.height() < 100 || box.width() < 200) {
    std::printf("no window yet\n");
    return 3;
  }
  std::printf("window: %dx%d at %d,%d\n", box.width(), box.height(), box.left(), box.top());
  const int top = box.top() + kBandTop;
  const int bottom = box.top() + kBandBottom;
  // Left: from the frame's edge to a third of the width (an icon or a menu
  // button); right: from 65% of the width to the edge (the buttons); the
  // title in between.
  const QRect left(QPoint(box.left() + 3, top),
                   QPoint(box.left() + box.width() * 30 / 100, bottom));
  const QRect right(QPoint(box.left() + box.width() * 65 / 100, top),
                    QPoint(box.right() - 3, bottom));
  const QRect middle(QPoint(left.right() + 1, top), QPoint(right.left() - 1, bottom));
  const qsizetype leftColours = Colours(shot, left).size();
  const qsizetype rightColours = Colours(shot, right).size();
  const qsizetype middleColours = Colours(shot, middle).size();
  std::printf("colours in the bar: left %lld, title %lld, right %lld\n",
              static_cast<long long>(leftColours), static_cast<long long>(middleColours),
              static_cast<long long>(rightColours));
  int status = 0;
  if (rightColours != 1) {
    std::printf("something is drawn at the bar's right end (buttons)\n");
    status = 1;
  }
  if (leftColours != 1) {
    std::printf("something is drawn at the bar's left end (an icon or a menu button)\n");
    status = 1;
  }
  if (middleColours < 2) {
    std::printf("the bar shows no title\n");
    status = 1;
  }
  return status;
}
