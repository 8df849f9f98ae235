// The providers: PKCS#11 modules from ORDAVIK_PKCS11_MODULES or p11-kit's
// registry, loaded once per process (until ResetKeyStore or ShutdownKeyStore).
#include <cstdlib>

#include "platform/crypt/internal.h"

namespace ordavik::crypt::detail {
namespace {

struct Registry {
  bool loaded = false;
  std::vector<std::unique_ptr<Module>> modules;
};

// Never destroyed: its snapshots hold open sessions, and a static destructor
// runs when the modules' own static objects may already be gone, so closing
// them then would call into a torn-down module. The modules are finalised and
// unloaded by ShutdownKeyStore (shutdown.h) before the process ends; an exit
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

std::vector<Entry> RegistryModules() {
  std::vector<Entry> entries;
  CK_FUNCTION_LIST** list = p11_kit_modules_load(nullptr, 0);
  if (list == nullptr) return entries;
  for (CK_FUNCTION_LIST** m = list; *m != nullptr; ++m) {
    // A trust-policy module (p11-kit's own store of CA anchors) never holds a
    // user's key pairs; offering it would only put an empty provider first
    // in the list, ahead of the tokens the user came for.
    char* trust = p11_kit_config_option(*m, "trust-policy");
    const bool trustPolicy = trust != nullptr && std::string_view(trust) == "yes";
    std::free(trust);
    char* name = p11_kit_module_get_name(*m);
    char* path = p11_kit_config_option(*m, "module");
    if (name != nullptr && path != nullptr && !trustPolicy) entries.push_back({name, path});
    std::free(name);
    std::free(path);
  }
  p11_kit_modules_release(list);
  return entries;
}

void Load(Registry& registry) {
  const char* env = std::getenv("ORDAVIK_PKCS11_MODULES");
  const std::vector<Entry> entries = env != nullptr ? ParseModuleList(env) : RegistryModules();
  for (const auto& entry : entries) {
    auto module = std::make_unique<Module>();
    module->name = entry.name;
    module->wideName = Utf8ToUtf16(entry.name);
    module->path = entry.path;
    CK_FUNCTION_LIST* fn = p11_kit_module_load(entry.path.c_str(), 0);
    if (fn != nullptr) {
      if (p11_kit_module_initialize(fn) == CKR_OK) {
        module->fn = fn;
      } else {
        p11_kit_module_release(fn);
      }
    }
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

void UnloadModules() {
  auto& registry = TheRegistry();
  for (auto& module : registry.modules) {
    module->latest.reset();
    if (module->fn != nullptr) {
      p11_kit_module_finalize(module->fn);
      p11_kit_module_release(module->fn);
      module->fn = nullptr;
    }
  }
  registry.modules.clear();
  registry.loaded = false;
}

}  // namespace ordavik::crypt::detail
