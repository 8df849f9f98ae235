// SPDX-License-Identifier: Apache-2.0
// Every error code the platform layer can leave in the thread's last error,
// as constants of their Windows names. The list, with each code's texts, is
// codes.def; CodeName (win32.h) gives a code's name back.
#pragma once

#include "platform/win32/types.h"

#define ORDAVIK_CODE(name, value) inline constexpr DWORD name = value;
#include "platform/win32/codes.def"
#undef ORDAVIK_CODE

#include <string>

namespace ordavik::win32 {

// The name `code` has in codes.def ("NTE_BAD_PUBLIC_KEY"), or nullptr for a
// code not listed there. The string is static.
const char* CodeName(DWORD code);

// `code` in hex with its name, as a person reading a log or a failed test
// wants it: "0x80090015 NTE_BAD_PUBLIC_KEY", or "0x00000309 (no name)".
std::string DescribeCode(DWORD code);

}  // namespace ordavik::win32
