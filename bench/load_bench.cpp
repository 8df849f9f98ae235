// SPDX-License-Identifier: Apache-2.0
// The certificate file's load as the program makes it (open, size, one block
// of that size, one read, close) on sparse files far above the certificate
// limit, beside files within it; and the process's peak resident memory
// across each benchmark. A refusal must cost an open and an fstat, not a read
// of the file.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/win32/win32.h"
#include "testkit/peak_memory.h"

namespace {

namespace fs = std::filesystem;
using ordavik::testkit::PeakRssKib;
using ordavik::testkit::ResetPeakRss;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A folder of sparse files under TMPDIR (or /tmp), removed at exit.
struct Files {
  fs::path dir;
  Files() {
    std::string pattern = (fs::temp_directory_path() / "ordavik-load-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
  }
  ~Files() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // A file of `bytes` bytes that holds no data blocks.
  std::u16string Sparse(const std::string& name, std::uint64_t bytes) const {
    const fs::path path = dir / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      throw std::runtime_error("cannot make " + path.string());
    }
    ::close(fd);
    return path.u16string();
  }
};

const Files& TheFiles() {
  static const Files files;
  return files;
}

// ReadCertFile's steps without the dialog. Returns ERROR_SUCCESS when the
// whole file was read, else the code of the step that failed.
DWORD Load(const std::u16string& name) {
  HANDLE file =
      CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  const DWORD size = GetFileSize(file, nullptr);
  if (size == INVALID_FILE_SIZE) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    return code;
  }
  HLOCAL block = LocalAlloc(LMEM_ZEROINIT, size);
  if (block == nullptr) {
    CloseHandle(file);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  DWORD read = 0;
  const BOOL ok = ReadFile(file, block, size, &read, nullptr);
  const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
  LocalFree(block);
  CloseHandle(file);
  return code;
}

void Measure(benchmark::State& state, std::uint64_t bytes, DWORD expected) {
  const std::u16string name = TheFiles().Sparse("file.cer", bytes);
  ResetPeakRss();
  const long before = PeakRssKib();
  for (auto _ : state) {
    const DWORD code = Load(name);
    if (code != expected) {
      state.SkipWithError(("load gave code " + std::to_string(code)).c_str());
      return;
    }
  }
  const long after = PeakRssKib();
  state.counters["peak_rss_before_KiB"] = static_cast<double>(before);
  state.counters["peak_rss_after_KiB"] = static_cast<double>(after);
}

void BM_Refused_5GiB(benchmark::State& state) { Measure(state, 5 * kGiB, ERROR_FILE_TOO_LARGE); }
void BM_Refused_4GiBLess16(benchmark::State& state) {
  Measure(state, 4 * kGiB - 16, ERROR_FILE_TOO_LARGE);
}
// For scale: a typical certificate's size and the largest one taken.
void BM_Loaded_2KiB(benchmark::State& state) { Measure(state, 2048, ERROR_SUCCESS); }
void BM_Loaded_Limit(benchmark::State& state) {
  Measure(state, ordavik::win32::kMaxCertificateBytes, ERROR_SUCCESS);
}

}  // namespace

BENCHMARK(BM_Refused_5GiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Refused_4GiBLess16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Loaded_2KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Loaded_Limit)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
