// SPDX-License-Identifier: Apache-2.0
// Preloaded (LD_PRELOAD) into the installed program, which carries no test
// hook: when the main dialog first paints, writes one line to the file that
// ORDAVIK_SHOWN_PROBE_OUT names, "shown" and the rows of each list, then ends
// the dialog with Esc as a user would. The program itself is the packaged
// file, unchanged; this only watches its events.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testkit/first_paint.h"

namespace {

ordavik::testkit::FirstPaint observer([](const std::string& line) {
  if (const char* path = std::getenv("ORDAVIK_SHOWN_PROBE_OUT")) {
    if (std::FILE* out = std::fopen(path, "w")) {
      std::fputs(line.c_str(), out);
      std::fclose(out);
    }
  }
});

// Runs inside QApplication's constructor, before the program builds its
// dialog.
void Install() { qApp->installEventFilter(&observer); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(Install)
