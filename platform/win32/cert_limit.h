// SPDX-License-Identifier: Apache-2.0
// The size of the largest certificate the program handles, shared by the
// file load (GetFileSize) and the crypt layer's write (CryptSetKeyParam), so a
// file the load accepts is never refused by the store for its size and a
// file the store would refuse is never read into memory.
#pragma once

#include "platform/win32/types.h"

namespace ordavik::win32 {

// 1 MiB. A typical certificate is 1-2 KB; the largest met in practice, with
// thousands of subject alternative names or post-quantum and composite
// signatures and keys, are tens of KB, and tokens rarely hold objects above a
// few tens of KB. 1 MiB leaves a wide margin above all of them while keeping a
// load to one bounded block: a file of gigabytes is refused from its size
// alone, before anything is allocated or read.
inline constexpr DWORD kMaxCertificateBytes = DWORD{1} << 20;

}  // namespace ordavik::win32
