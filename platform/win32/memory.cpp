// SPDX-License-Identifier: Apache-2.0
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "platform/win32/tables.h"
#include "platform/win32/win32.h"

namespace ordavik::win32::detail {

Heap& TheHeap() {
  static Heap* heap = new Heap;
  return *heap;
}

}  // namespace ordavik::win32::detail

using ordavik::win32::detail::Heap;
using ordavik::win32::detail::TheHeap;

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  if (flags != LMEM_FIXED && flags != LMEM_ZEROINIT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Heap& heap = TheHeap();
  std::lock_guard<std::mutex> guard(heap.lock);
  if (heap.failCountdown != 0 && --heap.failCountdown == 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A request no allocator can meet is refused here rather than handed to
  // calloc, which some checking allocators treat as a fatal error.
  if (bytes > static_cast<SIZE_T>(PTRDIFF_MAX)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Blocks are always zero-filled: callers here hand blocks on half-written,
  // and zeros are the only safe content for bytes nobody wrote.
  void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  try {
    heap.live.insert(block);
  } catch (...) {
    std::free(block);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return block;
}

HLOCAL LocalFree(HLOCAL block) {
  if (block == nullptr) return nullptr;
  Heap& heap = TheHeap();
  {
    std::lock_guard<std::mutex> guard(heap.lock);
    if (heap.live.erase(block) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return block;
    }
  }
  std::free(block);
  return nullptr;
}
