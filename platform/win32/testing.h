// SPDX-License-Identifier: Apache-2.0
// Test hooks of the Win32 layer: counters for leak checks, a planned
// allocation failure and the message table's list of codes. Built into
// ordavik_win32_testing, which the program does not link; not part of the
// Win32 surface.
//
// The hooks live in the namespace `testing`, which the program's symbols are
// checked to be free of (tests/res/no_test_hooks.sh); the using-declarations
// keep the names tests call them by.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/win32/types.h"

namespace ordavik::win32 {
namespace testing {

// Blocks from LocalAlloc not yet freed (on every thread).
std::size_t LiveLocalBlocks();

// File handles from CreateFileW not yet closed.
std::size_t LiveFileHandles();

// Makes the n-th next LocalAlloc (1 = the next one) fail as out of memory;
// 0 turns it off. Lets tests reach the paths a full heap takes.
void FailLocalAllocAfter(std::size_t n);

// The codes codes.def lists, in its order, read from codes.def here rather
// than from the message table, so that a test holds the table's lookups
// (CodeName, FormatMessageW) to the list.
std::vector<DWORD> MessageTableCodes();

}  // namespace testing

using testing::FailLocalAllocAfter;
using testing::LiveFileHandles;
using testing::LiveLocalBlocks;
using testing::MessageTableCodes;

}  // namespace ordavik::win32
