// Test hooks of the Win32 layer: counters for leak checks, a planned
// allocation failure and the message table's list of codes. Not part of the
// Win32 surface; the program's own code does not call them.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/win32/types.h"

namespace ordavik::win32 {

// Blocks from LocalAlloc not yet freed (on every thread).
std::size_t LiveLocalBlocks();

// File handles from CreateFileW not yet closed.
std::size_t LiveFileHandles();

// Makes the n-th next LocalAlloc (1 = the next one) fail as out of memory;
// 0 turns it off. Lets tests reach the paths a full heap takes.
void FailLocalAllocAfter(std::size_t n);

// The codes the message table has texts for, in table order. Lets a test hold
// the table and codes.h to the same list.
std::vector<DWORD> MessageTableCodes();

}  // namespace ordavik::win32
