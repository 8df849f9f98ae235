// SPDX-License-Identifier: Apache-2.0
// errno to Win32 error code, shared by the file functions and their tests.
#pragma once

#include "platform/win32/types.h"

namespace ordavik::win32 {

// The Win32 code for a failed open(2) or stat(2) errno. ENOENT gives
// ERROR_FILE_NOT_FOUND; telling a missing folder on the way apart needs the
// path, so the caller refines that case. Anything without a closer Win32
// meaning becomes ERROR_GEN_FAILURE; the result is never 0 and never an errno.
DWORD Win32ErrorFromErrno(int err);

}  // namespace ordavik::win32
