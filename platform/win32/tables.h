// SPDX-License-Identifier: Apache-2.0
// The Win32 layer's tables of what it has handed out: blocks from LocalAlloc
// and handles from CreateFileW. Shared by the layer's sources and its test
// library (testing.h), which counts them; nothing else includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace ordavik::win32::detail {

// Every live block is registered so that LocalFree can refuse a pointer it
// never handed out (or one already freed) instead of corrupting the heap, and
// so that tests can see blocks left behind.
struct Heap {
  std::mutex lock;
  std::unordered_set<void*> live;
  std::size_t failCountdown = 0;  // 0: no failure planned; n: the n-th next LocalAlloc fails
};

// The one heap; never destroyed, since blocks may be freed during exit.
Heap& TheHeap();

// An open file (file.cpp): its descriptor, closed when the last user lets go.
struct OpenFile;

// Handles are tokens from a counter, never reused, so a stale or forged
// handle finds nothing instead of someone else's file.
struct FileTable {
  std::mutex lock;
  std::map<std::uintptr_t, std::shared_ptr<OpenFile>> open;
  std::uintptr_t next = 0x10000;
};

// The one table; never destroyed, since handles may be closed during exit.
FileTable& Files();

}  // namespace ordavik::win32::detail
