// SPDX-License-Identifier: Apache-2.0
// The crypt layer's providers: the PKCS#11 modules of the registry, and
// p11-kit's configuration read the way p11-kit reads it.
//
// Lifetimes: modules live from the first call until ResetCryptLayer (which only
// runs when no handle is alive) or ShutdownCryptLayer (which forgets every
// handle first), so a Module* held by a handle object stays valid.
// Nothing outside platform/crypt/ includes this header.
#pragma once

#include <cstddef>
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
  // The module file; empty for a remote module (p11-kit's own client).
  std::string file;
  // The write's functions the module's own list lacks (create, destroy,
  // login, logout), known once StartModule ran: its tokens are then
  // read-only, listed as write-protected.
  std::vector<std::string> missingForWriting;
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
// The module file's own function list is checked first: one that lacks a
// function a listing needs is never initialised, and fails to start with
// CKR_FUNCTION_NOT_SUPPORTED (the log line names the functions); one that
// lacks only write functions starts, with them in `missingForWriting`.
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

// What the configuration files register, or why p11-kit would load nothing
// from them.
struct ModuleConfiguration {
  std::vector<ConfiguredModule> modules;  // in no particular order
  // Empty when the files are taken. Otherwise the registry is refused as a
  // whole, as p11-kit refuses it (a line that is neither a comment, a
  // "key: value" line nor blank, a "[section]" or PEM block, a file it cannot
  // open or stat, a dangling symlink, an invalid "user-config"), and this says
  // where and why, in p11-kit's words where it has them.
  std::string refusal;
  // Set with `refusal` when the registry must not be handed to p11-kit at
  // all: a FIFO, on which p11-kit's open would wait forever for a writer, or
  // a file above kMaxModuleFileBytes, which p11-kit would map and scan whole.
  bool unsafe = false;
};

// The largest configuration file read. p11-kit maps a file at its size, so
// its reading is bounded by the file; reading it here takes a copy, so the
// size is capped instead. Real module files are a few lines (the longest
// option, x-init-reserved, is a path and a few words), well under 4 KiB: a
// cap of 1 MiB is far above any of them and still costs nothing worth
// noticing at start-up. A larger file refuses the registry.
inline constexpr std::size_t kMaxModuleFileBytes = std::size_t{1} << 20;

// Reads the configuration files p11-kit reads (system and user, by p11-kit's
// rules for root, setuid programs and "user-config") the way p11-kit 0.24
// reads them: "key: value" lines, blanks and '#' comments, a repeated key's
// last value winning; a module file merged under the name p11-kit gives it
// (the earlier folder's values win); an entry of a module folder that is a
// directory skipped. Only regular files are read (opened without waiting,
// then checked with fstat): a device such as /dev/zero holds nothing, as
// p11-kit sees it (it maps the file's size, which is 0). A missing file or
// folder holds nothing; one the user's configuration may not read holds
// nothing (p11-kit ignores access refusals there, not in the system's).
// p11-kit silently drops a module whose file does not load; this is how such
// a module is still known.
ModuleConfiguration ReadModuleConfiguration();

// Whether the registry was refused as a whole (see ModuleConfiguration): no
// module is listed then, and the provider enumeration fails. Loads the
// registry on first use, as Modules() does.
bool RegistryRefused();

// Unloads every module (finalise and release) and forgets the registry.
void UnloadModules();

}  // namespace ordavik::crypt::detail
