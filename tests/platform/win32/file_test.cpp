// SPDX-License-Identifier: Apache-2.0
// CreateFileW, GetFileSize, ReadFile, CloseHandle on real files in a
// temporary folder, with other processes holding files open.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/errno_map.h"
#include "platform/win32/testing.h"
#include "platform/win32/win32.h"
#include "testkit/codes.h"
#include "testkit/peak_memory.h"

using ordavik::testkit::DescribeCode;
using ordavik::testkit::IsCode;

namespace {

namespace fs = std::filesystem;
using ordavik::testkit::PeakRssKib;
using ordavik::testkit::ResetPeakRss;
using ordavik::win32::LiveFileHandles;
using ordavik::win32::LiveLocalBlocks;

// The native narrow path becomes UTF-16, the form CreateFileW takes, so a non-ASCII name such as
// the Cyrillic one in ReadsWholeFilesOfEverySize is converted here and has to be converted back by
// the call under test.
std::u16string Wide(const fs::path& path) { return path.u16string(); }

// The default share mode grants reading but not writing, so a process that has the file open for
// writing makes this fail with ERROR_SHARING_VIOLATION. A failed open returns
// INVALID_HANDLE_VALUE, not null, and leaves the reason in GetLastError().
HANDLE Open(const std::u16string& name, DWORD share = FILE_SHARE_READ) {
  return CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Replaces any earlier content. A fatal assertion leaves just the function it stands in, so after
// a failed write the calling test still carries on; ASSERT_TRUE also requires the function to
// return void.
void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// Runs `body` in a child process and returns what it returned (0..255), so a
// test can use another process's open files or another user's rights.
int InChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit runs no destructors and no exit handlers, so the child cannot run the fixture's TearDown
  // and delete the folder the parent is still using. Failures recorded by gtest macros in the
  // child would be lost with it, which is why `body` reports through its return value.
  if (pid == 0) ::_exit(body());
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status and is reported as 255, so a body should keep to
  // other values for its own results.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Another process that holds a file open until this object goes away.
class Holder {
 public:
  Holder(const fs::path& path, int mode) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // No O_CREAT is added, so the file has to exist before a Holder is made. The descriptor is
      // not used again: it stays open until the process exits, and that is the whole effect
      // wanted.
      int fd = ::open(path.c_str(), mode | O_CLOEXEC);
      char opened = fd >= 0 ? 'y' : 'n';
      if (::write(ready[1], &opened, 1) != 1) ::_exit(2);
      char ignored;
      // Blocks until end of file, which arrives when the last write end of `release` is closed.
      // The child therefore had to close its own copy of release[1] above, or it would keep itself
      // waiting forever.
      while (::read(release[0], &ignored, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char opened = 'n';
    // The parent has closed its own write end of `ready`, so a child that dies before reporting
    // gives a read of 0 bytes and a failed check instead of a hang.
    EXPECT_EQ(::read(ready[0], &opened, 1), 1);
    EXPECT_EQ(opened, 'y') << "the other process could not open " << path;
    ::close(ready[0]);
  }
  // Closing the pipe lets the child leave its read loop, and waitpid then returns after it has
  // exited and its descriptor is gone. Code after the destructor may rely on the file being free.
  // A process forked while a Holder lives inherits release_ and must end first, or this wait
  // blocks; InChild ensures that by waiting for its child.
  ~Holder() {
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would close the same descriptor and wait for the same process a second time.
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// Gives each test a fresh folder and fails it if it leaves a file handle or local block behind, so
// tests must close and free what they obtain even where the result is not their subject.
class Win32File : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a modifiable
    // string, and dir_ can be taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "ordavik-win32-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Blocks are compared with this starting count, while file handles must be down to zero at the
    // end.
    blocksBefore_ = LiveLocalBlocks();
  }
  void TearDown() override {
    EXPECT_EQ(LiveFileHandles(), 0u) << "a file handle was left open";
    EXPECT_EQ(LiveLocalBlocks(), blocksBefore_) << "a local block was left behind";
    std::error_code ignored;
    // Owner rights are added back first because remove_all has to list and change the folder.
    // Errors in cleanup are ignored so that they do not hide the result of the test.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
  std::size_t blocksBefore_ = 0;
};

TEST(ErrnoMapping, EachErrnoHasItsCode) {
  const struct {
    int err;
    DWORD expected;
  } cases[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EISDIR, ERROR_ACCESS_DENIED},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EIO, ERROR_GEN_FAILURE},
      {EINVAL, ERROR_GEN_FAILURE},
      {ENXIO, ERROR_GEN_FAILURE},
      {0, ERROR_GEN_FAILURE},
  };
  // Several errno values share one code, and ERROR_GEN_FAILURE also covers 0, so a failure whose
  // errno was lost still does not turn into success.
  for (const auto& c : cases) {
    EXPECT_THAT(ordavik::win32::Win32ErrorFromErrno(c.err), IsCode(c.expected))
        << std::strerror(c.err);
  }
}

// The errno mapping alone cannot give these results. ENOENT maps to ERROR_FILE_NOT_FOUND, yet a
// missing parent folder must give ERROR_PATH_NOT_FOUND. Opening a folder read-only succeeds on
// POSIX, so refusing one takes a check of its own.
TEST_F(Win32File, OpenFailuresGiveWindowsCodes) {
  WriteFile(dir_ / "plain", "x");
  fs::create_directory(dir_ / "folder");
  fs::create_symlink("loop-b", dir_ / "loop-a");
  fs::create_symlink("loop-a", dir_ / "loop-b");
  // Each round adds a slash and 200 letters, 201 units, until there are at least 5000. Single
  // components stay below the usual 255-byte limit, so it is the total length that is refused; the
  // 300-byte component below tests the other limit.
  std::u16string longPath = Wide(dir_);
  while (longPath.size() < 5000) longPath += u"/" + std::u16string(200, u'd');

  const struct {
    const char* what;
    // Names are UTF-16 so that the table can hold unpaired surrogates, which have no valid UTF-8
    // form. In the reversed pair the low half comes first, so neither half has a partner.
    std::u16string name;
    DWORD expected;
  } cases[] = {
      {"missing file", Wide(dir_ / "missing.cer"), ERROR_FILE_NOT_FOUND},
      {"missing relative file", u"ordavik-no-such-file.cer", ERROR_FILE_NOT_FOUND},
      {"missing folder", Wide(dir_ / "no-folder" / "a.cer"), ERROR_PATH_NOT_FOUND},
      {"missing folder, trailing slash", Wide(dir_ / "no-folder") + u"/", ERROR_PATH_NOT_FOUND},
      {"file used as folder", Wide(dir_ / "plain" / "a.cer"), ERROR_PATH_NOT_FOUND},
      {"a folder", Wide(dir_ / "folder"), ERROR_ACCESS_DENIED},
      {"a folder, trailing slash", Wide(dir_ / "folder") + u"/", ERROR_ACCESS_DENIED},
      {"root folder", u"/", ERROR_ACCESS_DENIED},
      {"component of 300 bytes", Wide(dir_ / std::string(300, 'n')), ERROR_FILENAME_EXCED_RANGE},
      {"path of 5000 units", longPath, ERROR_FILENAME_EXCED_RANGE},
      {"symbolic link loop", Wide(dir_ / "loop-a"), ERROR_CANT_RESOLVE_FILENAME},
      {"empty name", u"", ERROR_PATH_NOT_FOUND},
      {"lone high surrogate", Wide(dir_) + u"/a\xD800.cer", ERROR_INVALID_NAME},
      {"lone low surrogate", Wide(dir_) + u"/\xDC00", ERROR_INVALID_NAME},
      {"reversed pair", Wide(dir_) + u"/\xDC00\xD800", ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    // Clearing the code keeps a stale one from passing: the first two rows expect the same value,
    // so the second could succeed on what the first left behind.
    SetLastError(0);
    EXPECT_EQ(Open(c.name), INVALID_HANDLE_VALUE) << c.what;
    EXPECT_THAT(GetLastError(), IsCode(c.expected)) << c.what;
  }
}

TEST_F(Win32File, OpenRefusesWhatItDoesNotSupport) {
  // The table below keeps raw pointers into this string, so it must outlive the loop. The file
  // exists, which means a refusal cannot be put down to a missing file.
  const std::u16string name = Wide(dir_ / "x");
  WriteFile(dir_ / "x", "x");
  // Each row spoils one argument and keeps the others acceptable, so the refusal can be traced to
  // that argument.
  const struct {
    const char* what;
    const WCHAR* name;
    DWORD access;
    DWORD disposition;
  } cases[] = {
      {"null name", nullptr, GENERIC_READ, OPEN_EXISTING},
      {"write access", name.c_str(), 0x40000000, OPEN_EXISTING},
      {"no access", name.c_str(), 0, OPEN_EXISTING},
      {"create always", name.c_str(), GENERIC_READ, 2},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateFileW(c.name, c.access, FILE_SHARE_READ, nullptr, c.disposition, 0, nullptr),
              INVALID_HANDLE_VALUE)
        << c.what;
    EXPECT_THAT(GetLastError(), IsCode(ERROR_INVALID_PARAMETER)) << c.what;
  }
}

TEST_F(Win32File, ReadsWholeFilesOfEverySize) {
  std::string big(1 << 20, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes: offset 0 holds 0, offset
  // 256 holds 1793 mod 256 = 1, and offset 512 holds 2. A block read twice or put in the wrong
  // place would therefore show up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  // The sizes include 0, 1 and 4097, one byte past a 4096-byte page. The six-byte content is built
  // with an explicit length because it contains a zero byte, where a plain literal would be cut to
  // four bytes.
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty.cer", ""},
      {"one.cer", "\x30"},
      {"сертификат.cer", std::string("\x30\x82\x01\x0a\x00\xff", 6)},
      {"page.cer", std::string(4097, '\x5a')},
      {"big.cer", big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_ / c.name, c.content);
    HANDLE file = Open(Wide(dir_ / c.name));
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << DescribeCode(GetLastError());
    // 77 is a value no file here can produce, so the check for 0 below proves that GetFileSize
    // wrote the high half. The 99 given to `read` later does the same for ReadFile.
    DWORD high = 77;
    DWORD size = GetFileSize(file, &high);
    EXPECT_EQ(size, c.content.size());
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(GetFileSize(file, nullptr), size);

    // For the empty file this asks for zero bytes and still expects a non-null block, which has to
    // be freed like any other.
    auto* block = static_cast<char*>(LocalAlloc(LMEM_ZEROINIT, size));
    ASSERT_NE(block, nullptr);
    DWORD read = 99;
    EXPECT_EQ(ReadFile(file, block, size, &read, nullptr), TRUE) << DescribeCode(GetLastError());
    EXPECT_EQ(read, size);
    EXPECT_EQ(std::string(block, read), c.content);
    // At the end of the file a further read succeeds with nothing.
    read = 99;
    // An empty file has a zero-byte block, so its count must be 0; elsewhere there is room for the
    // one byte asked for.
    EXPECT_EQ(ReadFile(file, block, size == 0 ? 0 : 1, &read, nullptr), TRUE);
    EXPECT_EQ(read, 0u);
    read = 99;
    // A null buffer is accepted when the count is 0. With a count of 4 it is refused, as
    // ReadRefusesBadArguments checks.
    EXPECT_EQ(ReadFile(file, nullptr, 0, &read, nullptr), TRUE);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(LocalFree(block), nullptr);
    EXPECT_EQ(CloseHandle(file), TRUE);
  }
}

// What the program's certificate load does with a file: its size, then a block
// of that size filled by one read. Returns the size read, or the last error of
// a refused size with INVALID_FILE_SIZE in `*size`.
DWORD Load(HANDLE file, DWORD* size, DWORD* high) {
  *size = GetFileSize(file, high);
  if (*size == INVALID_FILE_SIZE) return GetLastError();
  auto* block = LocalAlloc(LMEM_ZEROINIT, *size);
  if (block == nullptr) return GetLastError();
  DWORD read = 0;
  const BOOL ok = ReadFile(file, block, *size, &read, nullptr);
  LocalFree(block);
  if (!ok) return GetLastError();
  // The result is an error code, and the size goes out through `*size`. A read that succeeds but
  // delivers fewer bytes than the reported size counts as ERROR_READ_FAULT.
  return read == *size ? ERROR_SUCCESS : ERROR_READ_FAULT;
}

TEST_F(Win32File, SizeAboveTheCertificateLimitIsRefusedBeforeAnyRead) {
  constexpr std::uint64_t kLimit = ordavik::win32::kMaxCertificateBytes;
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  // Growth of the peak a refused file may cause: nothing of the file is read,
  // and the smallest refused file is already past the limit.
  constexpr long kAllowedGrowthKib = 4 * 1024;
  // The large sizes are picked for 32-bit arithmetic. 4 GiB + 1000 has a low half of 1000 and
  // would pass for a small file if the high half were dropped. 4 GiB - 16 still fits in a DWORD,
  // so a check of the high half alone would miss it. 0xFFFFFFFF equals INVALID_FILE_SIZE itself.
  const struct {
    const char* what;
    std::uint64_t bytes;
    bool accepted;
  } cases[] = {
      {.what = "empty", .bytes = 0, .accepted = true},
      {.what = "one byte", .bytes = 1, .accepted = true},
      {.what = "exactly the limit", .bytes = kLimit, .accepted = true},
      {.what = "limit + 1", .bytes = kLimit + 1, .accepted = false},
      {.what = "0xFFFFFFFF", .bytes = 0xFFFFFFFFu, .accepted = false},
      {.what = "4 GiB - 16", .bytes = 4 * kGiB - 16, .accepted = false},
      {.what = "4 GiB + 1000", .bytes = 4 * kGiB + 1000, .accepted = false},
      {.what = "5 GiB", .bytes = 5 * kGiB, .accepted = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sparse: the file system stores no data for it.
    const fs::path path = dir_ / "sparse.cer";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.bytes)), 0) << std::strerror(errno);
    ::close(fd);

    for (const bool withHigh : {false, true}) {
      SCOPED_TRACE(withHigh ? "sizeHigh given" : "sizeHigh null");
      HANDLE file = Open(Wide(path));
      ASSERT_NE(file, INVALID_HANDLE_VALUE) << DescribeCode(GetLastError());
      DWORD size = 0;
      DWORD high = 77;
      // The peak is reset after the open and sampled on both sides of Load, so the difference
      // covers just the size query, the allocation and the read.
      ResetPeakRss();
      const long peakBefore = PeakRssKib();
      SetLastError(ERROR_SUCCESS);  // a refusal must set its own code
      const DWORD code = Load(file, &size, withHigh ? &high : nullptr);
      const long peakAfter = PeakRssKib();
      EXPECT_EQ(CloseHandle(file), TRUE);
      if (c.accepted) {
        EXPECT_THAT(code, IsCode(ERROR_SUCCESS));
        EXPECT_EQ(size, c.bytes);
        // With a null pointer `high` is not passed at all and keeps its 77; when passed, an
        // accepted size must set it to 0.
        EXPECT_EQ(high, withHigh ? 0u : 77u);
      } else {
        EXPECT_THAT(code, IsCode(ERROR_FILE_TOO_LARGE));
        EXPECT_EQ(size, INVALID_FILE_SIZE);
        EXPECT_EQ(high, 77u) << "a refused size leaves sizeHigh alone";
        // Without a usable reading both samples could be equal and the growth check would pass
        // without measuring anything. The handle is already closed, so leaving the test here does
        // not leak it.
        ASSERT_GT(peakBefore, 0) << "no VmHWM in /proc/self/status";
        EXPECT_LT(peakAfter - peakBefore, kAllowedGrowthKib)
            << "peak resident memory before " << peakBefore << " KiB, after " << peakAfter;
      }
    }
  }
}

TEST_F(Win32File, ReadGathersShortReads) {
  // A FIFO delivers what its writer has written so far; the writer sends the
  // data in pieces, so single reads come back short and ReadFile must go on.
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string pieces[] = {std::string(1000, 'a'), std::string(3000, 'b'), "end"};
  const std::string whole = pieces[0] + pieces[1] + pieces[2];
  // The writer reports through this pipe that it has the FIFO open. A FIFO without a writer reads
  // as end of file, so a ReadFile started too early could return 0 bytes and look finished.
  int sync[2];
  ASSERT_EQ(::pipe(sync), 0);
  pid_t writer = ::fork();
  if (writer == 0) {
    int fd = ::open(fifo.c_str(), O_WRONLY);  // waits for our open
    char opened = 'y';
    if (fd < 0 || ::write(sync[1], &opened, 1) != 1) ::_exit(1);
    for (const std::string& piece : pieces) {
      ::usleep(20000);
      if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  ::close(sync[1]);
  HANDLE file = Open(Wide(fifo));
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << DescribeCode(GetLastError());
  char opened = 'n';
  ASSERT_EQ(::read(sync[0], &opened, 1), 1);
  ::close(sync[0]);
  // The pieces add up to 1000 + 3000 + 3 = 4003 bytes. The read asks for exactly that many, so it
  // can be complete as soon as the last piece arrives; the 10 spare bytes are not requested.
  std::vector<char> buffer(whole.size() + 10);
  DWORD read = 0;
  EXPECT_EQ(ReadFile(file, buffer.data(), static_cast<DWORD>(whole.size()), &read, nullptr), TRUE);
  EXPECT_EQ(read, whole.size());
  EXPECT_EQ(std::string(buffer.data(), read), whole);
  EXPECT_EQ(CloseHandle(file), TRUE);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  // The writer exits with 1 if its open or a write fails, which separates trouble on its side from
  // a fault in ReadFile.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Win32File, WriterInAnotherProcessIsASharingViolation) {
  const fs::path path = dir_ / "held.cer";
  WriteFile(path, "certificate");
  // Two things decide the outcome: whether the other process can write, and whether our share mode
  // includes FILE_SHARE_WRITE. The open is refused when the first holds and the second does not; a
  // mere reader does not matter when we share reading.
  const struct {
    const char* what;
    int otherMode;
    DWORD share;
    bool opens;
  } cases[] = {
      {.what = "other writes, we share read",
       .otherMode = O_WRONLY,
       .share = FILE_SHARE_READ,
       .opens = false},
      {.what = "other reads and writes, we share read",
       .otherMode = O_RDWR,
       .share = FILE_SHARE_READ,
       .opens = false},
      {.what = "other writes, we share nothing", .otherMode = O_WRONLY, .share = 0, .opens = false},
      {.what = "other reads, we share read",
       .otherMode = O_RDONLY,
       .share = FILE_SHARE_READ,
       .opens = true},
      {.what = "other writes, we share write",
       .otherMode = O_WRONLY,
       .share = FILE_SHARE_READ | FILE_SHARE_WRITE,
       .opens = true},
  };
  for (const auto& c : cases) {
    {
      // The inner block ends this object's life before the second open below, so that open runs
      // when the other process has exited.
      Holder other(path, c.otherMode);
      SetLastError(0);
      HANDLE file = Open(Wide(path), c.share);
      if (c.opens) {
        EXPECT_NE(file, INVALID_HANDLE_VALUE) << c.what << ": " << DescribeCode(GetLastError());
        if (file != INVALID_HANDLE_VALUE) {
          char buffer[32] = {};
          DWORD read = 0;
          // 32 bytes are asked for and 11 delivered: reaching the end of the file early is a
          // success with a smaller count.
          EXPECT_EQ(ReadFile(file, buffer, sizeof buffer, &read, nullptr), TRUE) << c.what;
          EXPECT_EQ(std::string(buffer, read), "certificate") << c.what;
          EXPECT_EQ(CloseHandle(file), TRUE);
        }
      } else {
        EXPECT_EQ(file, INVALID_HANDLE_VALUE) << c.what;
        EXPECT_THAT(GetLastError(), IsCode(ERROR_SHARING_VIOLATION)) << c.what;
      }
    }
    // Once the other process is gone the file opens again.
    HANDLE file = Open(Wide(path));
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << c.what << ": " << DescribeCode(GetLastError());
    if (file != INVALID_HANDLE_VALUE) {
      EXPECT_EQ(CloseHandle(file), TRUE);
    }
  }
}

TEST_F(Win32File, AnotherUsersRights) {
  // Runs as an unprivileged user: as such when the tests are not root, else
  // in a child that gives up root for "nobody".
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // mkdtemp creates the folder with mode 0700. The 0755 set above lets the other user reach the
  // files inside, so the results depend on the modes of the files themselves.
  const fs::path locked = dir_ / "locked.cer";
  const fs::path shared = dir_ / "shared.cer";
  WriteFile(locked, "secret");
  WriteFile(shared, "public");
  // Mode 0000 shuts out even the owner, as long as the owner is not root; that is what makes the
  // branch without root work.
  ASSERT_EQ(::chmod(locked.c_str(), 0000), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  const bool root = ::geteuid() == 0;
  if (!root) {
    // Without root no file owned by someone else can be made here, so the
    // lease fallback is proved only in the root branch below.
    SetLastError(0);
    EXPECT_EQ(Open(Wide(locked)), INVALID_HANDLE_VALUE);
    EXPECT_THAT(GetLastError(), IsCode(ERROR_ACCESS_DENIED));
    return;
  }
  Holder writer(shared, O_WRONLY);  // root keeps the file open for writing
  const int result = InChild([&]() -> int {
    // The order matters: setgroups and setgid need root's rights, so setuid, which gives them up,
    // comes last. Each step has its own number from 10 to 16, and the parent's failure message
    // shows which one stopped.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    SetLastError(0);
    if (Open(Wide(locked)) != INVALID_HANDLE_VALUE) return 11;
    if (GetLastError() != ERROR_ACCESS_DENIED) return 12;
    // Not the owner and without CAP_LEASE no lease can be had, so the writer
    // cannot be seen: the open goes ahead rather than failing.
    HANDLE file = Open(Wide(shared));
    if (file == INVALID_HANDLE_VALUE) return 13;
    char buffer[16] = {};
    DWORD read = 0;
    if (ReadFile(file, buffer, sizeof buffer, &read, nullptr) != TRUE) return 14;
    if (std::string(buffer, read) != "public") return 15;
    if (CloseHandle(file) != TRUE) return 16;
    return 0;
  });
  EXPECT_EQ(result, 0) << "step that failed in the unprivileged child";
}

TEST_F(Win32File, BadHandlesAreRefused) {
  WriteFile(dir_ / "f", "data");
  HANDLE closed = Open(Wide(dir_ / "f"));
  ASSERT_NE(closed, INVALID_HANDLE_VALUE);
  ASSERT_EQ(CloseHandle(closed), TRUE);
  int onStack = 0;
  HLOCAL block = LocalAlloc(LMEM_ZEROINIT, 16);
  // The values cover null, small integers, live memory that is not a handle, and a handle already
  // closed. Neither 3 nor 0x1234 can be expected to point to readable memory, so a handle has to
  // be recognised without following the pointer.
  const HANDLE bad[] = {nullptr,
                        INVALID_HANDLE_VALUE,
                        reinterpret_cast<HANDLE>(std::uintptr_t{3}),  // looks like an fd
                        reinterpret_cast<HANDLE>(std::uintptr_t{0x1234}),
                        &onStack,
                        block,
                        closed};
  for (HANDLE handle : bad) {
    char buffer[8];
    DWORD read = 5;
    DWORD high = 5;
    SetLastError(0);
    EXPECT_EQ(GetFileSize(handle, &high), INVALID_FILE_SIZE) << handle;
    EXPECT_THAT(GetLastError(), IsCode(ERROR_INVALID_HANDLE)) << handle;
    SetLastError(0);
    EXPECT_EQ(ReadFile(handle, buffer, sizeof buffer, &read, nullptr), FALSE) << handle;
    EXPECT_THAT(GetLastError(), IsCode(ERROR_INVALID_HANDLE)) << handle;
    SetLastError(0);
    EXPECT_EQ(CloseHandle(handle), FALSE) << handle;
    EXPECT_THAT(GetLastError(), IsCode(ERROR_INVALID_HANDLE)) << handle;
  }
  // Freeing succeeds only if the refused CloseHandle left the block alone, and TearDown's block
  // count needs it freed.
  EXPECT_EQ(LocalFree(block), nullptr);
}

TEST_F(Win32File, ReadRefusesBadArguments) {
  WriteFile(dir_ / "f", "data");
  HANDLE file = Open(Wide(dir_ / "f"));
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char buffer[8];
  DWORD read = 0;
  // The call is expected to fail because the pointer is not null, so zeroed, aligned storage is
  // enough and no real overlapped request is set up.
  alignas(8) unsigned char overlappedStorage[32] = {};
  auto* overlapped = reinterpret_cast<OVERLAPPED*>(overlappedStorage);
  const struct {
    const char* what;
    void* buffer;
    DWORD count;
    DWORD* read;
    OVERLAPPED* overlapped;
  } cases[] = {
      {"null buffer", nullptr, 4, &read, nullptr},
      {"null count out", buffer, 4, nullptr, nullptr},
      {"overlapped", buffer, 4, &read, overlapped},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(ReadFile(file, c.buffer, c.count, c.read, c.overlapped), FALSE) << c.what;
    EXPECT_THAT(GetLastError(), IsCode(ERROR_INVALID_PARAMETER)) << c.what;
  }
  // Nothing was consumed by the refused calls.
  EXPECT_EQ(ReadFile(file, buffer, sizeof buffer, &read, nullptr), TRUE);
  EXPECT_EQ(std::string(buffer, read), "data");
  EXPECT_EQ(CloseHandle(file), TRUE);
}

TEST_F(Win32File, HandlesAreCountedAndDistinct) {
  WriteFile(dir_ / "f", "data");
  std::vector<HANDLE> handles;
  for (int i = 0; i < 3; ++i) {
    handles.push_back(Open(Wide(dir_ / "f")));
    ASSERT_NE(handles.back(), INVALID_HANDLE_VALUE);
  }
  // An exact count is possible because each fixture test must end with no file handles open.
  EXPECT_EQ(LiveFileHandles(), 3u);
  EXPECT_NE(handles[0], handles[1]);
  EXPECT_NE(handles[1], handles[2]);
  // The middle handle is closed, so the count must drop by one while the handles opened before and
  // after it stay valid.
  EXPECT_EQ(CloseHandle(handles[1]), TRUE);
  EXPECT_EQ(LiveFileHandles(), 2u);
  // The others still work after one is closed.
  char buffer[8];
  DWORD read = 0;
  EXPECT_EQ(ReadFile(handles[2], buffer, sizeof buffer, &read, nullptr), TRUE);
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(CloseHandle(handles[0]), TRUE);
  EXPECT_EQ(CloseHandle(handles[2]), TRUE);
  // The file can go away once nothing holds it.
  EXPECT_TRUE(fs::remove(dir_ / "f"));
}

}  // namespace
