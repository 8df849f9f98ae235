// SPDX-License-Identifier: Apache-2.0
// Comparing error codes in tests so that a failure names them.
//
// A DWORD is a plain integer to gtest, which prints 2148073485 against
// 2148073493. EXPECT_THAT(GetLastError(), IsCode(NTE_BAD_PUBLIC_KEY)) prints
// both as "0x80090015 NTE_BAD_PUBLIC_KEY"; DescribeCode does the same for a
// message streamed after an assertion.
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "platform/win32/codes.h"

namespace ordavik::testkit {

using ordavik::win32::DescribeCode;

MATCHER_P(IsCode, expected,
          std::string(negation ? "isn't " : "is ") + DescribeCode(static_cast<DWORD>(expected))) {
  *result_listener << "which is " << DescribeCode(static_cast<DWORD>(arg));
  return static_cast<DWORD>(arg) == static_cast<DWORD>(expected);
}

}  // namespace ordavik::testkit
