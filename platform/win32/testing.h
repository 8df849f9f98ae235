// Counters of the Win32 layer for leak checks in tests. Not part of the Win32
// surface; the program's own code does not call them.
#pragma once

#include <cstddef>

namespace ordavik::win32 {

// Blocks from LocalAlloc not yet freed (on every thread).
std::size_t LiveLocalBlocks();

// File handles from CreateFileW not yet closed.
std::size_t LiveFileHandles();

// Makes the n-th next LocalAlloc (1 = the next one) fail as out of memory;
// 0 turns it off. Lets tests reach the paths a full heap takes.
void FailLocalAllocAfter(std::size_t n);

}  // namespace ordavik::win32
