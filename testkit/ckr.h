// SPDX-License-Identifier: Apache-2.0
// Comparing PKCS#11 results in tests so that a failure names them, as
// codes.h does for the Win32-style codes: EXPECT_THAT(rv, IsCkr(CKR_DEVICE_ERROR))
// prints both results by their PKCS#11 names ("CKR_DEVICE_ERROR"), a
// vendor's in hex ("CKR_0x80000001"), after the crypt layer's one table of
// them. Apart from codes.h, so that a test of a module itself, which includes
// p11-kit's header with its TRUE and FALSE, needs no Win32 type.
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "platform/crypt/diagnostics.h"

namespace ordavik::testkit {

// The PKCS#11 name of `rv`, for a message streamed after an assertion.
using ordavik::crypt::detail::CkrName;

MATCHER_P(IsCkr, expected,
          std::string(negation ? "isn't " : "is ") +
              ordavik::crypt::detail::CkrName(static_cast<unsigned long>(expected))) {
  *result_listener << "which is "
                   << ordavik::crypt::detail::CkrName(static_cast<unsigned long>(arg));
  return static_cast<unsigned long>(arg) == static_cast<unsigned long>(expected);
}

}  // namespace ordavik::testkit
