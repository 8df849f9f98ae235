// The providers: PKCS#11 modules from ORDAVIK_PKCS11_MODULES or p11-kit's
// registry, loaded once per process (until ResetCryptLayer or ShutdownCryptLayer).
#include "platform/crypt/registry.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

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

// The registered modules through p11-kit's own loading, so that each comes
// with its configuration: a remote module, x-init-reserved, managed mode,
// enable-in and disable-in. p11-kit skips modules whose file does not load;
// those come from its configuration files instead, in the same order.
std::vector<Candidate> RegistryModules(CK_FUNCTION_LIST**& list) {
  std::vector<Candidate> candidates;
  list = p11_kit_modules_load(nullptr, 0);
  for (CK_FUNCTION_LIST** m = list; m != nullptr && *m != nullptr; ++m) {
    // A trust-policy module (p11-kit's own store of CA anchors) never holds a
    // user's key pairs; offering it would only put an empty provider in the
    // list, ahead of the tokens the user came for.
    if (TakeString(p11_kit_config_option(*m, "trust-policy")) == "yes") continue;
    Candidate c;
    c.name = TakeString(p11_kit_module_get_name(*m));
    c.priority = std::atoi(TakeString(p11_kit_config_option(*m, "priority")).c_str());
    c.file = TakeString(p11_kit_module_get_filename(*m));
    c.fn = *m;
    candidates.push_back(std::move(c));
  }
  for (const ConfiguredModule& configured : ReadModuleConfiguration()) {
    // p11-kit shows a library registered twice once, under one of its names.
    const bool loaded = std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) {
      return c.name == configured.name || SameFile(c.file, configured.file);
    });
    if (!loaded) candidates.push_back({configured.name, configured.priority, configured.file});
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
      env != nullptr ? ListedModules(env) : RegistryModules(registry.registryList);
  std::set<std::string> taken;
  for (Candidate& candidate : candidates) {
    auto module = std::make_unique<Module>();
    module->name = UniqueName(candidate.name, taken);
    module->wideName = Utf8ToUtf16Replacing(module->name);
    module->loaded = candidate.fn;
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

Module* FindModule(std::string_view name) {
  for (const auto& module : Modules()) {
    if (module->name == name) return module.get();
  }
  return nullptr;
}

CK_RV StartModule(Module& module) {
  if (!module.startTried && module.loaded != nullptr) {
    // A module that will not start stays listed, so that the user sees it
    // and, on opening it, why.
    if (const CK_RV rv = p11_kit_module_initialize(module.loaded); rv == CKR_OK) {
      module.fn = module.loaded;
    } else {
      module.startResult = rv;
    }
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
  registry.loaded = false;
}

}  // namespace ordavik::crypt::detail
