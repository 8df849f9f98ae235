// SPDX-License-Identifier: Apache-2.0
// The checked-in inputs of the tests of the crypt layer's parts, under
// tests/platform/crypt/data/ (ORDAVIK_CRYPT_DATA), each read whole.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ordavik::crypt_test {

// The path of the fixture `relative` to the data folder.
inline std::string FixturePath(const std::string& relative) {
  return std::string(ORDAVIK_CRYPT_DATA) + "/" + relative;
}

// The fixture's bytes; a failure (and no bytes) when it cannot be read.
inline std::vector<std::uint8_t> ReadFixture(const std::string& relative) {
  std::ifstream in(FixturePath(relative), std::ios::binary);
  EXPECT_TRUE(in.good()) << "no fixture " << relative;
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
}

}  // namespace ordavik::crypt_test
