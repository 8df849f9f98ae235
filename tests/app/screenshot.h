// SPDX-License-Identifier: Apache-2.0
// What the screenshot checks (title_check.cpp, box_check.cpp) read off a
// compositor's screenshot of windows on a plain background.
#pragma once

#include <QImage>
#include <QRect>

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

}  // namespace ordavik::screenshot
