// SPDX-License-Identifier: Apache-2.0
// The PIN's own page: mapped apart from the heap, locked, left out of core
// dumps and wiped before it is given back.
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/crypt/pin_prompt.h"

namespace ordavik::crypt {

PinBuffer::PinBuffer() {
  const long page = sysconf(_SC_PAGESIZE);
  pageBytes_ = page > 0 && static_cast<std::size_t>(page) >= kCapacity
                   ? static_cast<std::size_t>(page)
                   : kCapacity;
  void* mapped =
      mmap(nullptr, pageBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  bytes_ = static_cast<char*>(mapped);
  // Either may be refused (RLIMIT_MEMLOCK, an old kernel): the PIN is still
  // wiped, and the process is not dumpable in any case.
  // Through syscall(): the address sanitizer replaces mlock() with a call
  // that locks nothing and says it did (it cannot lock its shadow memory).
  locked_ = syscall(SYS_mlock, bytes_, pageBytes_) == 0;
  madvise(bytes_, pageBytes_, MADV_DONTDUMP);
}

PinBuffer::~PinBuffer() {
  OPENSSL_cleanse(bytes_, pageBytes_);
  if (locked_) syscall(SYS_munlock, bytes_, pageBytes_);
  munmap(bytes_, pageBytes_);
}

bool PinBuffer::Assign(const char* bytes, std::size_t size) {
  Clear();
  if (size > kCapacity) return false;
  if (size != 0) std::memcpy(bytes_, bytes, size);
  size_ = size;
  return true;
}

void PinBuffer::Clear() {
  OPENSSL_cleanse(bytes_, kCapacity);
  size_ = 0;
}

}  // namespace ordavik::crypt
