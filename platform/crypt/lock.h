// SPDX-License-Identifier: Apache-2.0
// The one lock of the crypt layer.
//
// Threading: every entry point of wincrypt.h takes LockCryptLayer() first and
// holds it until it returns; everything the layer's private headers declare
// assumes the lock is held.
// Nothing outside platform/crypt/ includes this header.
#pragma once

#include <mutex>

namespace ordavik::crypt::detail {

// The one lock of the layer (recursive: a PIN prompt may run a nested event
// loop on the same thread).
std::unique_lock<std::recursive_mutex> LockCryptLayer();

}  // namespace ordavik::crypt::detail
