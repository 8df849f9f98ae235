// SPDX-License-Identifier: Apache-2.0
// The process kept from being dumped or traced while it may hold a PIN.
#include "platform/win32/process.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace ordavik::win32 {

bool ProtectProcessMemory() {
  const bool notDumpable = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  const rlimit none{0, 0};
  const bool noCore = setrlimit(RLIMIT_CORE, &none) == 0;
  return notDumpable && noCore;
}

}  // namespace ordavik::win32
