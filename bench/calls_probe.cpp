// SPDX-License-Identifier: Apache-2.0
// The program as it starts for a user, in front of the counting pass-through
// module (ORDAVIK_PKCS11_MODULES names faultmod.so): when the main dialog
// first paints, the probe writes how many rows each list holds and the
// PKCS#11 calls made so far ("shown 1 255 calls 267\n") and ends the dialog
// with Esc; once the program has ended and released its modules it writes
// the calls of the whole run ("total 270\n"). The calls benchmark runs it as
// a child, timing it from before the exec to the first line.
#include <dlfcn.h>

#include <QApplication>

#include <cstdio>
#include <string>

#include "app/ordavik_app.h"
#include "platform/crypt/testing.h"
#include "res/resources.h"
#include "testkit/faultmod.h"
#include "testkit/first_paint.h"
#include "testkit/token.h"

namespace {

void Write(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (AfxGetApp() != &theApp) return -1;
  // Held from before p11-kit loads the module to after the crypt layer has
  // unloaded it, so that the module's counters outlive the program's use.
  void* keep = dlopen(ordavik::testkit::FaultModulePath().c_str(), RTLD_NOW);
  if (keep == nullptr) return -1;
  const ordavik::testkit::FaultControl fault;
  AfxRegisterResources(&OrdavikResources());
  static ordavik::testkit::FirstPaint observer([&fault](const std::string& line) {
    Write(line.substr(0, line.size() - 1) + " calls " + std::to_string(fault.CallTotal()) + "\n");
  });
  qAddPreRoutine([] { qApp->installEventFilter(&observer); });
  const int result = AfxWinMain(argc, argv);
  // As the startup probe: released here rather than by static destruction.
  ordavik::crypt::ResetCryptLayer();
  Write("total " + std::to_string(fault.CallTotal()) + "\n");
  return result;
}
