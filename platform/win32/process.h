// SPDX-License-Identifier: Apache-2.0
// What the process does to keep a PIN it may hold to itself.
#pragma once

namespace ordavik::win32 {

// Makes the process non-dumpable (prctl PR_SET_DUMPABLE 0: no core file, and
// no process of the same user may trace it or read its memory) and sets its
// core file size limit to 0, as ssh-agent and pinentry keep themselves while
// they may hold a secret. Called at the program's start, before any thread.
// True when both took; sets no last error.
bool ProtectProcessMemory();

}  // namespace ordavik::win32
