// SPDX-License-Identifier: Apache-2.0
// The Win32 layer's test hooks (testing.h), over its tables (tables.h).
#include "platform/win32/testing.h"

#include <mutex>

#include "platform/win32/codes.h"
#include "platform/win32/tables.h"

namespace ordavik::win32::testing {

std::size_t LiveLocalBlocks() {
  detail::Heap& heap = detail::TheHeap();
  // LocalAlloc and LocalFree change the set under this same lock.
  std::lock_guard<std::mutex> guard(heap.lock);
  return heap.live.size();
}

std::size_t LiveFileHandles() {
  detail::FileTable& table = detail::Files();
  std::lock_guard<std::mutex> guard(table.lock);
  // CloseHandle drops the entry at once, though a running ReadFile may still keep the descriptor
  // open.
  return table.open.size();
}

void FailLocalAllocAfter(std::size_t n) {
  detail::Heap& heap = detail::TheHeap();
  std::lock_guard<std::mutex> guard(heap.lock);
  // With n = 2 the next call counts down to 1 and proceeds, the second reaches 0 and fails, and
  // later ones run normally.
  heap.failCountdown = n;
}

std::vector<DWORD> MessageTableCodes() {
  return {
#define ORDAVIK_CODE(name, value) name,
#include "platform/win32/codes.def"
#undef ORDAVIK_CODE
  };
}

}  // namespace ordavik::win32::testing
