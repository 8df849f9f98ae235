// The crypt layer's providers: the PKCS#11 modules of the registry, and
// p11-kit's configuration read the way p11-kit reads it.
//
// Lifetimes: modules live from the first call until ResetCryptLayer (which only
// runs when no handle is alive) or ShutdownCryptLayer (which forgets every
// handle first), so a Module* held by a handle object stays valid.
// Nothing outside platform/crypt/ includes this header.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypt/index.h"
#include "platform/crypt/pkcs11.h"
#include "platform/win32/win32.h"

namespace ordavik::crypt::detail {

struct Module {
  // The provider name: the p11-kit name (or the name in ORDAVIK_PKCS11_MODULES)
  // as valid UTF-8, with " (2)", " (3)"... when an earlier provider has it, so
  // that every name opens its own module.
  std::string name;
  std::u16string wideName;  // the same, as CryptEnumProvidersW gives it
  // The module as p11-kit loaded it; null when it did not load.
  CK_FUNCTION_LIST* loaded = nullptr;
  // `loaded` once initialised (StartModule); null before and when it failed
  // to load or to initialise. A provider that failed is still enumerated,
  // and opening it fails with CodeFromFailedStart(startResult).
  CK_FUNCTION_LIST* fn = nullptr;
  bool startTried = false;
  // The module's C_Initialize answer when it did not start;
  // CKR_CRYPTOKI_NOT_INITIALIZED for a module that did not load.
  CK_RV startResult = CKR_CRYPTOKI_NOT_INITIALIZED;
  // The provider's latest snapshot (null before the first). Shared with the
  // contexts and keys made from it.
  std::shared_ptr<Snapshot> latest;
};

// Every provider, in registry order, including those that failed. Loads the
// registry on first use; stable until ResetCryptLayer.
const std::vector<std::unique_ptr<Module>>& Modules();

// The provider of that name (failed ones included), or null.
Module* FindModule(std::string_view name);

// Initialises the module on first use, once per load of the registry: a
// listing of the providers starts none of them, so that every module
// registered beside the one the user works with costs the start-up nothing.
// CKR_OK when `module.fn` is usable, else `module.startResult`.
CK_RV StartModule(Module& module);

// ---- p11-kit's module configuration -----------------------------------------------------

// A module p11-kit's configuration registers for this program: enabled here
// (enable-in, disable-in), with a module file or a remote, and not a
// trust-policy module.
struct ConfiguredModule {
  std::string name;  // p11-kit's name: the configuration file's name less ".module"
  int priority = 0;  // its "priority" option, as p11-kit orders by it
  std::string file;  // module file, absolute; empty for a remote module
};

// Reads the configuration files p11-kit reads (system and user, by p11-kit's
// rules for root, setuid programs and "user-config"), in no particular order.
// p11-kit silently drops a module whose file does not load; this is how such
// a module is still known. Unreadable files and folders count as empty.
std::vector<ConfiguredModule> ReadModuleConfiguration();

// Unloads every module (finalise and release) and forgets the registry.
void UnloadModules();

}  // namespace ordavik::crypt::detail
