// SPDX-License-Identifier: Apache-2.0
// The crypt layer's test hooks (testing.h), over the layer's own internals.
// p11-kit declares its override of the configuration places only to those
// who ask for its unstable interface.
#define P11_KIT_FUTURE_UNSTABLE_API 1

#include "platform/crypt/testing.h"

#include <filesystem>

#include "platform/crypt/handles.h"
#include "platform/crypt/lock.h"
#include "platform/crypt/module_config.h"
#include "platform/crypt/pkcs11.h"
#include "platform/crypt/registry.h"

namespace ordavik::crypt::testing {

bool ResetCryptLayer() {
  const auto lock = detail::LockCryptLayer();
  if (detail::HandleCount() != 0) return false;
  detail::UnloadModules();
  return true;
}

std::size_t LiveHandleCount() {
  const auto lock = detail::LockCryptLayer();
  return detail::HandleCount();
}

void UseModuleConfiguration(const std::string& folder) {
  const auto lock = detail::LockCryptLayer();
  detail::ConfigPaths& paths = detail::Paths();
  if (folder.empty()) {
    paths = detail::DefaultPaths();
  } else {
    const std::string root = std::filesystem::absolute(folder).string();
    // The user's places point at nothing, so that no user configuration is
    // read whoever runs the program.
    paths = {root + "/pkcs11.conf", root + "/user/pkcs11.conf", root + "/modules",
             root + "/modules", root + "/user/modules"};
  }
  p11_kit_override_system_files(paths.systemConf.c_str(), paths.userConf.c_str(),
                                paths.packageModules.c_str(), paths.systemModules.c_str(),
                                paths.userModules.c_str());
}

}  // namespace ordavik::crypt::testing
