// SPDX-License-Identifier: Apache-2.0
// The program as it starts for a user, plus one observer: when the main
// dialog first paints, the probe writes how many rows each list holds to file
// standard output and ends the dialog with Esc. The startup benchmark runs it as
// a child and times it from before the exec to that line.
//
// "--module-configuration <folder>" first on the command line makes the
// p11-kit configuration in that folder the registry (as a user's would be),
// since a benchmark may not change the machine's.
#include <QApplication>

#include <cstdio>
#include <string>

#include "app/ordavik_app.h"
#include "platform/crypt/testing.h"
#include "res/resources.h"
#include "testkit/first_paint.h"

int main(int argc, char** argv) {
  if (AfxGetApp() != &theApp) return -1;
  if (argc >= 3 && std::string(argv[1]) == "--module-configuration") {
    ordavik::crypt::UseModuleConfiguration(argv[2]);
    argv[2] = argv[0];
    argc -= 2;
    argv += 2;
  }
  AfxRegisterResources(&OrdavikResources());
  static ordavik::testkit::FirstPaint observer([](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  // The application object is created inside AfxWinMain; install the observer
  // as soon as it exists, before the dialog is built.
  qAddPreRoutine([] { qApp->installEventFilter(&observer); });
  const int result = AfxWinMain(argc, argv);
  // The crypt layer is released here rather than by static destruction, which
  // may close SoftHSM2 sessions after SoftHSM2's own statics are gone (a
  // crash at exit, whose status the benchmark would take for a failed start).
  ordavik::crypt::ResetCryptLayer();
  return result;
}
