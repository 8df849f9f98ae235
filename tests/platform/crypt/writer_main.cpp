// SPDX-License-Identifier: Apache-2.0
// A second writer for tests: stores one certificate file on one key pair
// through the crypt layer, in a process of its own, as another running
// copy of the program would.
//
// Usage: ordavik_test_writer <provider> <container> <1|2> <certificate.der>
// Prints the last error in hex ("0" when stored) and exits 0 when the
// certificate was stored, 1 when the crypt layer refused it, 2 on bad usage.
// With ORDAVIK_WRITER_PAUSE="<function>:<nth>" and the test pass-through
// module as the provider, the write stops before that call: the writer
// prints "paused" on standard error and goes on once it reads a byte on
// standard input, so that a test can hold it at a chosen point.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/crypt/diagnostics.h"
#include "platform/crypt/shutdown.h"
#include "platform/crypt/wincrypt.h"
#include "platform/win32/utf.h"
#include "testkit/faultmod.h"

namespace {

std::u16string Wide(const char* text) {
  return ordavik::win32::Utf8ToUtf16(text).value_or(std::u16string());
}

void Pause(void*) {
  std::fputs("paused\n", stderr);
  std::fflush(stderr);
  char go = 0;
  if (read(STDIN_FILENO, &go, 1) != 1) std::fputs("no go: going on\n", stderr);
}

// Arms the pause ORDAVIK_WRITER_PAUSE asks for; the provider must be loaded.
void ArmPause() {
  const char* pause = std::getenv("ORDAVIK_WRITER_PAUSE");
  if (pause == nullptr || *pause == 0) return;
  const std::string pauseAt(pause);
  const std::size_t colon = pauseAt.find(':');
  const unsigned long nth =
      colon == std::string::npos ? 1 : std::strtoul(pauseAt.c_str() + colon + 1, nullptr, 10);
  ordavik::testkit::FaultControl().OnCall(pauseAt.substr(0, colon), nth, Pause, nullptr);
}

int Report(DWORD code) {
  std::printf("%lx\n", static_cast<unsigned long>(code));
  return code == ERROR_SUCCESS ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <provider> <container> <1|2> <certificate.der>\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[4], std::ios::binary);
  const std::vector<BYTE> der((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
  if (!file.good() && !file.eof()) return 2;
  // ORDAVIK_WRITE_LOG names a file for the write's own log, so that a soak
  // can tell afterwards how two writers met.
  std::FILE* log = nullptr;
  if (const char* path = std::getenv("ORDAVIK_WRITE_LOG"); path != nullptr && *path != 0) {
    log = std::fopen(path, "w");
  }
  if (log != nullptr) {
    ordavik::crypt::SetLogSink(
        {[](ordavik::crypt::LogArea area) { return area == ordavik::crypt::LogArea::Write; },
         [log](ordavik::crypt::LogArea, std::string_view line) {
           std::fprintf(log, "%.*s\n", static_cast<int>(line.size()), line.data());
         }});
  }
  const std::u16string provider = Wide(argv[1]);
  const std::u16string container = Wide(argv[2]);
  const DWORD keySpec = std::string(argv[3]) == "2" ? AT_SIGNATURE : AT_KEYEXCHANGE;

  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, container.c_str(), provider.c_str(), PROV_RSA_FULL, 0)) {
    return Report(GetLastError());
  }
  HCRYPTKEY key = 0;
  DWORD code = ERROR_SUCCESS;
  if (!CryptGetUserKey(prov, keySpec, &key)) {
    code = GetLastError();
  } else {
    ArmPause();
    if (!CryptSetKeyParam(key, KP_CERTIFICATE, der.data(), 0)) code = GetLastError();
    CryptDestroyKey(key);
  }
  CryptReleaseContext(prov, 0);
  // Modules are let go while they still work, not by static destruction.
  ordavik::crypt::ShutdownCryptLayer();
  if (log != nullptr) {
    ordavik::crypt::SetLogSink({});
    std::fclose(log);
  }
  return Report(code);
}
