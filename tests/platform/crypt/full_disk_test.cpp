// SPDX-License-Identifier: Apache-2.0
// A certificate write onto a SoftHSM2 token whose folder lies on a file
// system that is really full: a tmpfs of its own, in a mount namespace this
// process enters before any test runs (as root, or as a user through a user
// namespace), so that nothing outside the test sees it. SoftHSM2 answers
// such a create with CKR_OK and keeps nothing; the pair must keep the
// certificate it had, then and once space is free again.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crypt/testing.h"
#include "platform/crypt/wincrypt.h"
#include "platform/win32/codes.h"
#include "testkit/codes.h"
#include "testkit/token.h"
#include "tests/platform/crypt/calls.h"

using ordavik::testkit::IsCode;

namespace ordavik::crypt_test {
namespace {

namespace fs = std::filesystem;

// A small tmpfs mounted over a fresh folder, unmounted at the end.
class SmallFileSystem {
 public:
  SmallFileSystem() {
    char pattern[] = "/tmp/ordavik-full-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    // The folder first becomes a private mount of its own, so that the tmpfs
    // reaches no other namespace even where "/" could not be made private
    // (a chroot, whose "/" is no mount point).
    if (mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, path_.c_str(), nullptr, MS_PRIVATE, nullptr) != 0) {
      throw std::runtime_error(std::string("a private mount of the folder: ") +
                               std::strerror(errno));
    }
    if (mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0) {
      throw std::runtime_error(std::string("mount tmpfs: ") + std::strerror(errno));
    }
  }
  ~SmallFileSystem() {
    umount2(path_.c_str(), MNT_DETACH);  // the tmpfs
    umount2(path_.c_str(), MNT_DETACH);  // the folder's own mount
    fs::remove(path_);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  const fs::path& path() const { return path_; }

  // Fills every free byte with one file; true once a write met ENOSPC.
  bool Fill() {
    const int fd = open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return false;
    std::vector<char> chunk(4096, 'x');
    bool full = false;
    for (std::size_t size : {std::size_t{4096}, std::size_t{1}}) {
      for (;;) {
        if (write(fd, chunk.data(), size) < 0) {
          full = errno == ENOSPC;
          break;
        }
      }
    }
    close(fd);
    return full;
  }
  void Free() { fs::remove(path_ / "filler"); }

 private:
  fs::path path_;
};

std::vector<Bytes> CertificatesOf(const std::string& token) {
  std::vector<Bytes> values;
  for (const auto& o : ordavik::testkit::Certificates(token)) values.push_back(o.value);
  return values;
}

TEST(FullDisk, AWriteOntoAFullTokenKeepsTheOlderCertificate) {
  SmallFileSystem disk;
  std::optional<TokenDir> dir;
  dir.emplace(disk.path() / "store");
  const BuiltToken built =
      dir->AddToken({"full", {Pair("p", Bytes{0x0A}, KeyClass::Exchange, true)}});
  const Bytes older = built.storedCertificate[0];
  const Bytes fresh = TokenDir::IssueCertificate(built.publicKeyInfo[0], "fresh");
  const std::string container = ordavik::testkit::ContainerName("full", "p");
  ASSERT_EQ(CertificatesOf("full"), std::vector<Bytes>{older});

  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
  ASSERT_TRUE(disk.Fill());
  const DWORD code = WriteCertificate(u"softhsm2", container, AT_KEYEXCHANGE, fresh);
  // SoftHSM2 2.6 answers CKR_OK for an object it could not write.
  EXPECT_THAT(code, IsCode(ORDAVIK_E_NOT_KEPT));
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
  EXPECT_EQ(CertificatesOf("full"), std::vector<Bytes>{older}) << "on the full file system";

  // Read afresh once space is free again, and written then.
  disk.Free();
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
  EXPECT_EQ(CertificatesOf("full"), std::vector<Bytes>{older}) << "once space is free";
  EXPECT_THAT(WriteCertificate(u"softhsm2", container, AT_KEYEXCHANGE, fresh), IsCode(kOk));
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
  EXPECT_EQ(CertificatesOf("full"), std::vector<Bytes>{fresh});
  dir.reset();
}

// Enters a mount namespace of this process's own, so that its mounts reach
// no other process: as root directly, else inside a user namespace that
// maps the user to root.
bool EnterMountNamespace(std::string& why) {
  if (unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return false;
    }
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  // In a chroot "/" is no mount point (EINVAL); the small file system then
  // relies on the private mount it makes of its own folder.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 && errno != EINVAL) {
    why = std::string("making / private: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace
}  // namespace ordavik::crypt_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests mounts nothing.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  std::string why;
  if (!ordavik::crypt_test::EnterMountNamespace(why)) {
    std::fprintf(stderr, "cannot have a file system of the test's own: %s\n", why.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
