// SPDX-License-Identifier: Apache-2.0
// The PIN's buffer: its page locked in memory and left out of core dumps, as
// the kernel reports the mapping, and its bytes wiped on every change.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/crypt/pin_prompt.h"

namespace ordavik::crypt_test {
namespace {

using ordavik::crypt::PinBuffer;

// The VmFlags line the kernel gives for the mapping that holds `address`
// ("" when none does).
std::string VmFlagsOf(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2) {
      inside = at >= from && at < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

bool HasFlag(const std::string& flags, const std::string& flag) {
  std::istringstream words(flags);
  std::string word;
  while (words >> word) {
    if (word == flag) return true;
  }
  return false;
}

TEST(PinBuffer, LivesOnALockedPageLeftOutOfCoreDumps) {
  PinBuffer pin;
  ASSERT_TRUE(pin.Assign("1234", 4));
  EXPECT_EQ(pin.view(), "1234");
  const std::string flags = VmFlagsOf(pin.data());
  ASSERT_FALSE(flags.empty());
  EXPECT_TRUE(pin.locked());
  EXPECT_TRUE(HasFlag(flags, "lo")) << flags;  // mlock
  EXPECT_TRUE(HasFlag(flags, "dd")) << flags;  // MADV_DONTDUMP
}

TEST(PinBuffer, WipesWhatItHeldOnEveryChange) {
  PinBuffer pin;
  const auto wiped = [&pin] {
    for (std::size_t i = 0; i < PinBuffer::kCapacity; ++i) {
      if (pin.data()[i] != '\0') return false;
    }
    return true;
  };
  ASSERT_TRUE(pin.Assign("123456", 6));
  ASSERT_TRUE(pin.Assign("98", 2));
  EXPECT_EQ(pin.view(), "98");
  EXPECT_EQ(pin.data()[2], '\0') << "the longer PIN before it is gone";
  pin.Clear();
  EXPECT_EQ(pin.size(), 0u);
  EXPECT_TRUE(wiped());
  // Too long for any token: refused, and nothing of it kept.
  const std::string tooLong(PinBuffer::kCapacity + 1, '7');
  EXPECT_FALSE(pin.Assign(tooLong.data(), tooLong.size()));
  EXPECT_EQ(pin.size(), 0u);
  EXPECT_TRUE(wiped());
}

}  // namespace
}  // namespace ordavik::crypt_test
