// SPDX-License-Identifier: Apache-2.0
// The crypt layer's one lock.
#include "platform/crypt/lock.h"

namespace ordavik::crypt::detail {

std::unique_lock<std::recursive_mutex> LockCryptLayer() {
  static std::recursive_mutex mutex;
  return std::unique_lock<std::recursive_mutex>(mutex);
}

}  // namespace ordavik::crypt::detail
