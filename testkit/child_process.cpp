// SPDX-License-Identifier: Apache-2.0
#include "testkit/child_process.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "testkit/softhsm.h"

extern char** environ;

namespace ordavik::testkit {

namespace {

using detail::Fail;
using detail::FailCk;

void PutBlob(std::string& out, const void* data, std::size_t size) {
  const std::uint64_t n = size;
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(static_cast<const char*>(data), size);
}

Bytes GetBlob(const std::string& in, std::size_t& at) {
  std::uint64_t n = 0;
  if (in.size() - at < sizeof n) Fail("truncated answer from the token builder");
  std::memcpy(&n, in.data() + at, sizeof n);
  at += sizeof n;
  if (in.size() - at < n) Fail("truncated answer from the token builder");
  Bytes out(in.begin() + static_cast<std::ptrdiff_t>(at),
            in.begin() + static_cast<std::ptrdiff_t>(at + n));
  at += n;
  return out;
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

}  // namespace

std::pair<int, std::string> RunProgram(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) Fail("pipe: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    Fail("cannot start " + argv[0] + ": " + std::strerror(err));
  }
  const std::string output = ReadAll(fds[0]);
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

namespace detail {

// Builds the token in a forked child, whose copy of SoftHSM2 can be finalised
// and initialised afresh (and so sees the new token) without disturbing this
// process's. The child answers with length-prefixed blobs: status byte, then
// the serial and each pair's public key and certificate, or an error text.
BuiltToken BuildInChild(const TokenLayout& layout, std::optional<CK_SLOT_ID> reported) {
  void* handle = dlopen(SoftHsmModulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    Fail("the new token \"" + layout.label + "\" is not visible to SoftHSM2 in this process");
  }
  CK_FUNCTION_LIST* fn = nullptr;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  if (getList == nullptr || getList(&fn) != CKR_OK || fn == nullptr) {
    dlclose(handle);
    Fail("SoftHSM2 has no function list");
  }
  int fds[2];
  if (pipe(fds) != 0) {
    dlclose(handle);
    Fail("pipe: " + std::string(std::strerror(errno)));
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string answer;
    int code = 0;
    try {
      fn->C_Finalize(nullptr);
      CK_C_INITIALIZE_ARGS args{};
      args.flags = CKF_OS_LOCKING_OK;
      if (const CK_RV rv = fn->C_Initialize(&args); rv != CKR_OK) FailCk("C_Initialize", rv);
      const auto token = FindNewToken(fn, layout.label, reported);
      if (!token) Fail("the new token \"" + layout.label + "\" is not visible to SoftHSM2");
      const BuiltToken built = BuildOn(fn, *token, layout);
      answer.push_back('\1');
      PutBlob(answer, built.serial.data(), built.serial.size());
      for (std::size_t i = 0; i < built.publicKeyInfo.size(); ++i) {
        PutBlob(answer, built.publicKeyInfo[i].data(), built.publicKeyInfo[i].size());
        PutBlob(answer, built.storedCertificate[i].data(), built.storedCertificate[i].size());
      }
    } catch (const std::exception& e) {
      answer = std::string("\0", 1) + e.what();
      code = 1;
    }
    // _exit: the child must run none of the parent's exit handlers.
    _exit(WriteAll(fds[1], answer) ? code : 2);
  }
  close(fds[1]);
  dlclose(handle);
  if (pid < 0) {
    close(fds[0]);
    Fail("fork: " + std::string(std::strerror(errno)));
  }
  const std::string answer = ReadAll(fds[0]);
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (answer.empty() || answer[0] != '\1' || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("building token \"" + layout.label + "\" in a child process failed: " +
         (answer.empty() ? std::string("no answer") : answer.substr(1)));
  }
  BuiltToken built;
  built.label = layout.label;
  std::size_t at = 1;
  const Bytes serial = GetBlob(answer, at);
  built.serial.assign(serial.begin(), serial.end());
  for (std::size_t i = 0; i < layout.pairs.size(); ++i) {
    built.publicKeyInfo.push_back(GetBlob(answer, at));
    built.storedCertificate.push_back(GetBlob(answer, at));
  }
  return built;
}

}  // namespace detail

}  // namespace ordavik::testkit
