// SPDX-License-Identifier: Apache-2.0
// ShutdownCryptLayer: every handle forgotten, then every module finalised and
// unloaded.
#include "platform/crypt/shutdown.h"

#include "platform/crypt/handles.h"
#include "platform/crypt/lock.h"
#include "platform/crypt/registry.h"

namespace ordavik::crypt {

void ShutdownCryptLayer() {
  const auto lock = detail::LockCryptLayer();
  // The handles' snapshots hold sessions; they close here, while their
  // modules are still initialised.
  detail::ClearHandles();
  detail::UnloadModules();
}

}  // namespace ordavik::crypt
