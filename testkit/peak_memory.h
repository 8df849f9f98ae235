// SPDX-License-Identifier: Apache-2.0
// The process's peak resident memory, for tests and benchmarks that show a
// load never grows with the file it is refused.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace ordavik::testkit {

// The process's peak resident memory in KiB (VmHWM), or -1 when it cannot be
// read.
inline long PeakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Lowers the peak to the present resident size, so that a later peak shows
// what came after even when the process was larger before. Where the kernel
// does not allow it the peak keeps its old value, which can only hide growth
// below it: a load of gigabytes still shows.
inline void ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace ordavik::testkit
