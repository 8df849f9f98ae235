// SPDX-License-Identifier: Apache-2.0
// The providers: PKCS#11 modules from ORDAVIK_PKCS11_MODULES or p11-kit's
// registry, loaded once per process (until ResetCryptLayer or ShutdownCryptLayer).
#include "platform/crypt/registry.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "platform/crypt/diagnostics.h"
#include "platform/crypt/function_list.h"
#include "platform/crypt/text.h"

namespace ordavik::crypt::detail {
namespace {

struct Registry {
  bool loaded = false;
  std::vector<std::unique_ptr<Module>> modules;
  // The registry's modules as p11-kit loaded them, released together at
  // unload: only a whole list's release lets p11-kit drop its cached
  // configuration, so that the next load reads the configuration afresh.
  CK_FUNCTION_LIST** registryList = nullptr;
  // Why the registry was refused as a whole; empty when it was not.
  std::string refusal;
};

// Never destroyed: its snapshots hold open sessions, and a static destructor
// runs when the modules' own static objects may already be gone, so closing
// them then would call into a torn-down module. The modules are finalised and
// unloaded by ShutdownCryptLayer (shutdown.h) before the process ends; an exit
// that skips it leaves them loaded, which the process's end cleans up.
Registry& TheRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

struct Entry {
  std::string name;
  std::string path;
};

// "name=path;name=path"; entries without a name or a path are ignored.
std::vector<Entry> ParseModuleList(std::string_view text) {
  std::vector<Entry> entries;
  while (!text.empty()) {
    const auto semi = text.find(';');
    const std::string_view item = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == item.size()) continue;
    entries.push_back({std::string(item.substr(0, eq)), std::string(item.substr(eq + 1))});
  }
  return entries;
}

// A provider before it is named: the module as p11-kit gave it (null when it
// did not load) and its place in p11-kit's order.
struct Candidate {
  std::string name;  // as configured, possibly not UTF-8
  int priority = 0;
  std::string file;  // module file; empty for a remote one
  CK_FUNCTION_LIST* fn = nullptr;
};

std::string TakeString(char* text) {
  std::string out = text != nullptr ? text : "";
  std::free(text);
  return out;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, ec);
}

// p11-kit's message about its latest call on this thread ("" when none).
std::string P11KitMessage() {
  const char* message = p11_kit_message();
  return message != nullptr ? message : "";
}

// "module: text" as the module lines of the diagnostic log begin.
std::string ModuleLine(const std::string& name, const std::string& text) {
  return "module \"" + name + "\": " + text;
}

// The log line of a module p11-kit dropped from its registry: p11-kit keeps
// only its latest message, so the module's file is loaded once more alone to
// get p11-kit's words for it. Only built while the module area is logged.
std::string DroppedModuleLine(const ConfiguredModule& module) {
  if (module.file.empty()) return ModuleLine(module.name, "remote module p11-kit did not load");
  CK_FUNCTION_LIST* again = p11_kit_module_load(module.file.c_str(), 0);
  const std::string message = P11KitMessage();
  if (again != nullptr) {
    p11_kit_module_release(again);
    return ModuleLine(module.name, module.file + " did not load with its configuration");
  }
  return ModuleLine(module.name, module.file + " did not load: " + message);
}

// The registered modules through p11-kit's own loading, so that each comes
// with its configuration: a remote module, x-init-reserved, managed mode,
// enable-in and disable-in. p11-kit skips modules whose file does not load;
// those come from its configuration files instead, in the same order. A
// registry p11-kit refuses (or that must not reach it) gives no module and
// sets `refusal`.
std::vector<Candidate> RegistryModules(CK_FUNCTION_LIST**& list, std::string& refusal) {
  std::vector<Candidate> candidates;
  ModuleConfiguration configuration = ReadModuleConfiguration();
  if (configuration.unsafe) {
    refusal = std::move(configuration.refusal);
    Log(LogArea::Module, "registry refused, not handed to p11-kit: " + refusal);
    return candidates;
  }
  list = p11_kit_modules_load(nullptr, 0);
  if (list == nullptr || !configuration.refusal.empty()) {
    // p11-kit's own words where it refused; both readings agree on every
    // layout the tests know, and either refusing is enough.
    refusal = list == nullptr ? P11KitMessage() : configuration.refusal;
    if (refusal.empty()) refusal = "p11-kit loaded no module list";
    Log(LogArea::Module, "registry refused: " + refusal);
    if (list == nullptr) {
      // p11-kit 0.24 keeps a registry it gave up on half-loaded (after a
      // critical module failed): its next load answers an empty list, and
      // only that list's release clears it. Clearing it now lets the next
      // reading (after ResetCryptLayer) see the files as they are then.
      list = p11_kit_modules_load(nullptr, 0);
    }
    if (list != nullptr) {
      p11_kit_modules_release(list);
      list = nullptr;
    }
    return candidates;
  }
  for (CK_FUNCTION_LIST** m = list; *m != nullptr; ++m) {
    // A trust-policy module (p11-kit's own store of CA anchors) never holds a
    // user's key pairs; offering it would only put an empty provider in the
    // list, ahead of the tokens the user came for.
    if (TakeString(p11_kit_config_option(*m, "trust-policy")) == "yes") continue;
    Candidate c;
    c.name = TakeString(p11_kit_module_get_name(*m));
    c.priority = std::atoi(TakeString(p11_kit_config_option(*m, "priority")).c_str());
    c.file = TakeString(p11_kit_module_get_filename(*m));
    c.fn = *m;
    LogLazy(LogArea::Module, [&] {
      const std::string remote = TakeString(p11_kit_config_option(*m, "remote"));
      return ModuleLine(c.name,
                        "loaded by p11-kit from " + (remote.empty() ? c.file : "remote " + remote));
    });
    candidates.push_back(std::move(c));
  }
  for (const ConfiguredModule& configured : configuration.modules) {
    // p11-kit shows a library registered twice once, under one of its names.
    const bool loaded = std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) {
      return c.name == configured.name || SameFile(c.file, configured.file);
    });
    if (!loaded) {
      LogLazy(LogArea::Module, [&] { return DroppedModuleLine(configured); });
      candidates.push_back({configured.name, configured.priority, configured.file});
    }
  }
  // p11-kit's order: higher priority first, then by name.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     return a.priority != b.priority ? a.priority > b.priority : a.name < b.name;
                   });
  return candidates;
}

std::vector<Candidate> ListedModules(std::string_view text) {
  std::vector<Candidate> candidates;
  for (Entry& entry : ParseModuleList(text)) {
    Candidate c;
    c.name = std::move(entry.name);
    c.file = std::move(entry.path);
    c.fn = p11_kit_module_load(c.file.c_str(), 0);
    LogLazy(LogArea::Module, [&] {
      return ModuleLine(c.name, c.fn != nullptr ? "loaded from " + c.file
                                                : c.file + " did not load: " + P11KitMessage());
    });
    candidates.push_back(std::move(c));
  }
  return candidates;
}

// The provider name of each module: valid UTF-8 (what the list shows is what
// CryptAcquireContextW is given back), and unique, so that a repeated name
// still opens its own module.
std::string UniqueName(const std::string& configured, std::set<std::string>& taken) {
  const std::string base = SanitizeUtf8(configured);
  std::string name = base;
  for (int k = 2; taken.contains(name); ++k) name = base + " (" + std::to_string(k) + ")";
  taken.insert(name);
  return name;
}

void Load(Registry& registry) {
  const char* env = std::getenv("ORDAVIK_PKCS11_MODULES");
  std::vector<Candidate> candidates =
      env != nullptr ? ListedModules(env)
                     : RegistryModules(registry.registryList, registry.refusal);
  std::set<std::string> taken;
  for (Candidate& candidate : candidates) {
    auto module = std::make_unique<Module>();
    module->name = UniqueName(candidate.name, taken);
    module->wideName = Utf8ToUtf16Replacing(module->name);
    module->loaded = candidate.fn;
    module->file = std::move(candidate.file);
    registry.modules.push_back(std::move(module));
  }
  registry.loaded = true;
}

}  // namespace

const std::vector<std::unique_ptr<Module>>& Modules() {
  auto& registry = TheRegistry();
  if (!registry.loaded) Load(registry);
  return registry.modules;
}

bool RegistryRefused() {
  Modules();
  return !TheRegistry().refusal.empty();
}

Module* FindModule(std::string_view name) {
  for (const auto& module : Modules()) {
    if (module->name == name) return module.get();
  }
  return nullptr;
}

namespace {

// Checks the module file's own function list before anything calls through
// it: false (and the module's start result set) when a function a listing
// needs is missing; the write's missing functions are noted.
bool FunctionListUsable(Module& module) {
  if (module.file.empty()) return true;  // p11-kit's own remote client
  CK_FUNCTION_LIST* own = nullptr;
  if (ModuleOwnFunctionList(module.file, own) != CKR_OK) return true;  // p11-kit's list stands
  MissingFunctions missing = FindMissingFunctions(own);
  module.missingForWriting = std::move(missing.forWriting);
  if (!missing.forListing.empty()) {
    module.startResult = CKR_FUNCTION_NOT_SUPPORTED;
    LogLazy(LogArea::Module, [&] {
      return ModuleLine(module.name,
                        "not started: its function list lacks " + JoinNames(missing.forListing));
    });
    return false;
  }
  if (!module.missingForWriting.empty()) {
    LogLazy(LogArea::Module, [&] {
      return ModuleLine(module.name, "its function list lacks " +
                                         JoinNames(module.missingForWriting) +
                                         ": its tokens are read-only");
    });
  }
  return true;
}

}  // namespace

CK_RV StartModule(Module& module) {
  if (!module.startTried && module.loaded != nullptr && !FunctionListUsable(module)) {
    module.startTried = true;
    return module.startResult;
  }
  if (!module.startTried && module.loaded != nullptr) {
    // A module that will not start stays listed, so that the user sees it
    // and, on opening it, why.
    if (const CK_RV rv = p11_kit_module_initialize(module.loaded); rv == CKR_OK) {
      module.fn = module.loaded;
      LogLazy(LogArea::Module, [&] { return ModuleLine(module.name, "started"); });
    } else {
      module.startResult = rv;
      LogLazy(LogArea::Module, [&] {
        std::string line = ModuleLine(module.name, "did not start: C_Initialize " + CkrName(rv));
        if (const std::string message = P11KitMessage(); !message.empty()) {
          line += " (p11-kit: " + message + ")";
        }
        return line;
      });
    }
  } else if (!module.startTried) {
    LogLazy(LogArea::Module,
            [&] { return ModuleLine(module.name, "not started: its module did not load"); });
  }
  module.startTried = true;
  return module.fn != nullptr ? CKR_OK : module.startResult;
}

void UnloadModules() {
  auto& registry = TheRegistry();
  for (auto& module : registry.modules) {
    module->latest.reset();
    if (module->fn != nullptr) p11_kit_module_finalize(module->fn);
    if (module->loaded != nullptr && registry.registryList == nullptr) {
      p11_kit_module_release(module->loaded);
    }
    module->fn = nullptr;
    module->loaded = nullptr;
  }
  if (registry.registryList != nullptr) {
    p11_kit_modules_release(registry.registryList);
    registry.registryList = nullptr;
  }
  registry.modules.clear();
  registry.refusal.clear();
  registry.loaded = false;
}

}  // namespace ordavik::crypt::detail
