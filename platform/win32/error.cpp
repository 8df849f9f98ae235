// SPDX-License-Identifier: Apache-2.0
#include "platform/win32/win32.h"

namespace {
// Each thread sees only the failures of its own calls, as callers take the
// code right after the call that failed.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD code) { t_lastError = code; }
