// SPDX-License-Identifier: Apache-2.0
// PKCS#11 as the crypt layer includes it: p11-kit's header, without the
// TRUE/FALSE macros that would clash with the Win32 types.
// Nothing outside platform/crypt/ includes this header.
#pragma once

// pkcs11.h would otherwise define TRUE/FALSE macros that clash with types.h.
#define CK_DISABLE_TRUE_FALSE 1

#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>
