// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/errno_map.h"
#include "platform/win32/tables.h"
#include "platform/win32/utf.h"
#include "platform/win32/win32.h"

namespace ordavik::win32 {

DWORD Win32ErrorFromErrno(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace ordavik::win32

// An accepted size never reads as the failure value, so the caller needs no
// last-error check to tell the two apart.
static_assert(ordavik::win32::kMaxCertificateBytes < INVALID_FILE_SIZE);

namespace ordavik::win32::detail {

// The descriptor is closed when the last user lets go, so a CloseHandle on
// one thread cannot pull the descriptor from under a ReadFile on another.
struct OpenFile {
  int fd;
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { ::close(fd); }
};

FileTable& Files() {
  static FileTable* table = new FileTable;
  return *table;
}

}  // namespace ordavik::win32::detail

namespace {

using ordavik::win32::detail::Files;
using ordavik::win32::detail::FileTable;
using ordavik::win32::detail::OpenFile;

std::shared_ptr<OpenFile> Lookup(HANDLE handle) {
  FileTable& table = Files();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.open.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == table.open.end() ? nullptr : it->second;
}

HANDLE Register(int fd) {
  auto file = std::make_shared<OpenFile>(fd);
  FileTable& table = Files();
  std::lock_guard<std::mutex> guard(table.lock);
  std::uintptr_t token = table.next;
  table.next += 4;
  table.open.emplace(token, std::move(file));
  return reinterpret_cast<HANDLE>(token);
}

// ENOENT means either that the file or that a folder on the way is missing;
// Windows tells the two apart, so look at the folder that should hold it.
DWORD MissingFileError(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

// True when another open description of the file has it open for writing.
// The kernel grants a read lease only while nobody has the file open for
// writing, which is the only writer test Linux offers. Where no lease can be
// had (we neither own the file nor hold CAP_LEASE, or the file system has no
// leases) the check cannot be made and the open goes ahead.
bool HeldOpenForWriting(int fd) {
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    // Holding the lease would make other programs' opens for writing wait for
    // us; give it back at once.
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  return errno == EAGAIN;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* /*security*/,
                   DWORD disposition, DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
  if (name == nullptr || access != GENERIC_READ || disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::optional<std::string> path = ordavik::win32::Utf16ToUtf8(std::u16string_view(name));
  if (!path) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  if (path->empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // O_NONBLOCK keeps the open from hanging: on a FIFO without a writer, and on
  // a file another program holds a write lease on (the kernel would make us
  // wait for that program to give the file up). It is cleared right after.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      SetLastError(ERROR_SHARING_VIOLATION);
    } else if (err == ENOENT) {
      SetLastError(MissingFileError(*path));
    } else {
      SetLastError(ordavik::win32::Win32ErrorFromErrno(err));
    }
    return INVALID_HANDLE_VALUE;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int err = errno;
    ::close(fd);
    SetLastError(ordavik::win32::Win32ErrorFromErrno(err));
    return INVALID_HANDLE_VALUE;
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (S_ISREG(info.st_mode) && (share & FILE_SHARE_WRITE) == 0 && HeldOpenForWriting(fd)) {
    ::close(fd);
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  int statusFlags = ::fcntl(fd, F_GETFL);
  if (statusFlags != -1) ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK);
  try {
    return Register(fd);
  } catch (...) {
    ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  std::shared_ptr<OpenFile> open = Lookup(file);
  if (!open) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_FILE_SIZE;
  }
  struct stat info {};
  if (::fstat(open->fd, &info) != 0) {
    SetLastError(ordavik::win32::Win32ErrorFromErrno(errno));
    return INVALID_FILE_SIZE;
  }
  // The whole 64-bit size decides: its low half alone would let a file of
  // 4 GiB plus a few bytes pass as a small one, and a caller would then
  // allocate and read whatever the low half says.
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > ordavik::win32::kMaxCertificateBytes) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return INVALID_FILE_SIZE;
  }
  if (sizeHigh != nullptr) *sizeHigh = 0;
  return static_cast<DWORD>(size);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, OVERLAPPED* overlapped) {
  std::shared_ptr<OpenFile> open = Lookup(file);
  if (!open) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((buffer == nullptr && toRead != 0) || read == nullptr || overlapped != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  DWORD done = 0;
  // read(2) may return less than asked (signals, pipes, network file systems);
  // the caller expects the whole file in one call.
  while (done < toRead) {
    ssize_t got = ::read(open->fd, bytes + done, toRead - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      *read = done;
      SetLastError(ERROR_READ_FAULT);
      return FALSE;
    }
    if (got == 0) break;
    done += static_cast<DWORD>(got);
  }
  *read = done;
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<OpenFile> closing;
  {
    FileTable& table = Files();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.open.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == table.open.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    closing = std::move(it->second);
    table.open.erase(it);
  }
  return TRUE;  // the descriptor closes when `closing` (and any reader) lets go
}
