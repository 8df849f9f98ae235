// SPDX-License-Identifier: Apache-2.0
// Entry of the dialog and write tests: one QApplication on the offscreen
// platform for the whole run, the program's resources registered as the
// program's own main() does.
#include <gtest/gtest.h>

#include <QApplication>

#include "platform/ui/afxwin.h"
#include "res/resources.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Test discovery runs this without the tests' environment; it needs no
  // screen either.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  AfxRegisterResources(&OrdavikResources());
  return RUN_ALL_TESTS();
}
