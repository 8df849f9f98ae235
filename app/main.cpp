// SPDX-License-Identifier: Apache-2.0
// The program's entry: the toolkit needs the resources registered before the
// first lookup, then runs the application object through its own entry code.
#include "app/ordavik_app.h"
#include "res/resources.h"

int main(int argc, char** argv) {
  // theApp sits in the program's static library; taking its address here is
  // what makes the linker keep it (its constructor registers the application).
  if (AfxGetApp() != &theApp) {
    return -1;
  }
  AfxRegisterResources(&OrdavikResources());
  return AfxWinMain(argc, argv);
}
