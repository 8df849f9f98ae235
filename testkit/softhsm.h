// SPDX-License-Identifier: Apache-2.0
// What the kit's token builder (token.cpp) shares with its child-process
// builder (child_process.cpp): the token a new slot holds, and building a
// layout onto it through a function list either process holds.
#pragma once

#include <p11-kit/pkcs11.h>

#include <optional>
#include <string>

#include "testkit/token.h"

namespace ordavik::testkit::detail {

// Throws std::runtime_error(what).
[[noreturn]] void Fail(const std::string& what);
// Throws std::runtime_error naming `what` and `rv` in hex.
[[noreturn]] void FailCk(const std::string& what, CK_RV rv);

// A present, initialised token: its slot, and label and serial without the
// blank padding.
struct SlotToken {
  CK_SLOT_ID slot = 0;
  std::string label;
  std::string serial;
};

// The token softhsm2-util just initialised: the one in `reported` (the slot
// it printed) when given, since an older token may carry the same label,
// else the last one labelled `label`; none when `module` does not show it.
// Throws std::runtime_error when the slot list cannot be read.
std::optional<SlotToken> FindNewToken(CK_FUNCTION_LIST* module, const std::string& label,
                                      std::optional<CK_SLOT_ID> reported);

// Creates the pairs of `layout` on `token`, in one read-write session and
// one user login, as TokenDir::AddToken describes them; `module` is
// initialised and stays so. Throws std::runtime_error on any failure.
BuiltToken BuildOn(CK_FUNCTION_LIST* module, const SlotToken& token, const TokenLayout& layout);

// The same in a forked child, for a token this process's SoftHSM2 cannot
// see (it read its token store before softhsm2-util added the token).
// SoftHSM2 must be loaded in this process already. Throws
// std::runtime_error when it is not, or the child fails or cannot start.
BuiltToken BuildInChild(const TokenLayout& layout, std::optional<CK_SLOT_ID> reported);

}  // namespace ordavik::testkit::detail
