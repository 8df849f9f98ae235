// SPDX-License-Identifier: Apache-2.0
// What the screenshot checks (title_check.cpp, box_check.cpp) read off a
// compositor's screenshots of windows.
#pragma once

#include <QImage>
#include <QRect>

#include <cstdlib>

namespace ordavik::screenshot {

// The smallest rectangle holding every pixel of `shot` that is not
// `background`: the windows on it; null when there is none.
inline QRect WindowBox(const QImage& shot, QRgb background) {
  QRect box;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      if (shot.pixel(x, y) != background) box |= QRect(x, y, 1, 1);
    }
  }
  return box;
}

// Whether two pixels differ by more than a compositor's redrawing of one
// picture does: mutter paints its gradient background a little differently
// each time part of it is drawn again (by 1 in a channel here and there).
inline bool Differ(QRgb a, QRgb b) {
  constexpr int kSame = 8;
  return std::abs(qRed(a) - qRed(b)) > kSame || std::abs(qGreen(a) - qGreen(b)) > kSame ||
         std::abs(qBlue(a) - qBlue(b)) > kSame;
}

// The smallest rectangle holding every pixel in which `later` differs from
// `earlier` (Differ), two screenshots of one screen: what came, went or
// changed in between, whatever the background; null when nothing did or the
// sizes differ.
inline QRect ChangedBox(const QImage& earlier, const QImage& later) {
  QRect box;
  if (earlier.size() != later.size()) return box;
  for (int y = 0; y < later.height(); ++y) {
    for (int x = 0; x < later.width(); ++x) {
      if (Differ(later.pixel(x, y), earlier.pixel(x, y))) box |= QRect(x, y, 1, 1);
    }
  }
  return box;
}

}  // namespace ordavik::screenshot
