// p11-kit's module configuration, read again beside p11-kit's own loading.
//
// p11-kit loads every registered module itself (remote modules, x-init-reserved,
// enable-in and the other options hold only through its loading), but it
// drops a module whose file does not load without a word. The provider list
// must still show such a module, so its configuration is read here by
// p11-kit's rules: which files, in which order, which of them a program run as
// root or setuid ignores, and which modules this program may use.
#define P11_KIT_FUTURE_UNSTABLE_API 1

#include <pwd.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/crypt/lock.h"
#include "platform/crypt/registry.h"
#include "platform/crypt/testing.h"

namespace ordavik::crypt::detail {
namespace {

namespace fs = std::filesystem;

// Where p11-kit looks, as its own variables are named.
struct ConfigPaths {
  std::string systemConf;
  std::string userConf;
  std::string packageModules;
  std::string systemModules;
  std::string userModules;
};

// p11-kit's built-in places, as this build's p11-kit reports them.
ConfigPaths DefaultPaths() {
  const std::string system = std::string(ORDAVIK_P11_SYSCONFDIR) + "/pkcs11";
  return {system + "/pkcs11.conf", "~/.config/pkcs11/pkcs11.conf", ORDAVIK_P11_PACKAGE_MODULES,
          system + "/modules", "~/.config/pkcs11/modules"};
}

// p11-kit keeps the pointers it is given, so the strings live here for good.
ConfigPaths& Paths() {
  static ConfigPaths* paths = new ConfigPaths(DefaultPaths());
  return *paths;
}

using Options = std::map<std::string, std::string>;

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// "key: value" lines; '#' starts a comment line. A file that cannot be read
// holds nothing.
Options ParseFile(const std::string& path) {
  Options options;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::string text = Trim(line);
    if (text.empty() || text[0] == '#') continue;
    const auto colon = text.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = Trim(text.substr(0, colon));
    if (!key.empty()) options.emplace(key, Trim(text.substr(colon + 1)));
  }
  return options;
}

const std::string* Option(const Options& options, const std::string& key) {
  const auto it = options.find(key);
  return it == options.end() ? nullptr : &it->second;
}

// "~/..." as p11-kit expands it; empty when it cannot be.
std::string Expand(const std::string& path) {
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
  if (getauxval(AT_SECURE) != 0) return {};
  std::string rest = path.substr(1);
  while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  if (rest == ".config" || rest.rfind(".config/", 0) == 0) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] != '\0') {
      return (fs::path(xdg) / (rest.size() > 8 ? rest.substr(8) : std::string())).string();
    }
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return (fs::path(home) / rest).string();
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr ? (fs::path(entry->pw_dir) / rest).string() : std::string();
}

enum class UserMode { Invalid, None, Merge, Only };

UserMode ModeOf(const Options& options, UserMode fallback) {
  const std::string* mode = Option(options, "user-config");
  if (mode == nullptr) return fallback;
  if (*mode == "none") return UserMode::None;
  if (*mode == "merge") return UserMode::Merge;
  if (*mode == "only" || *mode == "override") return UserMode::Only;
  return UserMode::Invalid;
}

// A configuration file's module name: "name.module" gives "name" when the
// name is made of letters, digits, '_', '-' and '.', starting with a letter
// or digit; any other file name stands as it is.
std::string NameOf(const std::string& file) {
  static constexpr std::string_view kSuffix = ".module";
  bool plain = !file.empty() && std::isalnum(static_cast<unsigned char>(file[0]));
  for (const char c : file) {
    plain =
        plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.');
  }
  if (plain && file.size() > kSuffix.size() &&
      file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    return file.substr(0, file.size() - kSuffix.size());
  }
  return file;
}

// Every file of `folder` merged into `configs` under its module name; a
// module already known keeps its options and takes only the ones it lacks.
void LoadFolder(const std::string& folder, std::map<std::string, Options>& configs) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_directory(typeEc)) continue;
    Options& config = configs[NameOf(it->path().filename().string())];
    for (auto& [key, value] : ParseFile(it->path().string())) config.emplace(key, value);
  }
}

bool InList(const std::string& list, const std::string& word) {
  std::size_t at = 0;
  while (at < list.size()) {
    const auto end = list.find_first_of(", \t\r\n", at);
    const std::string item = list.substr(at, end == std::string::npos ? end : end - at);
    if (item == word) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

// The name p11-kit knows this program by (libtool's "lt-" wrapper prefix
// dropped, as p11-kit does).
std::string ProgramName() {
  std::string name = program_invocation_short_name;
  if (name.rfind("lt-", 0) == 0) name.erase(0, 3);
  return name;
}

bool EnabledHere(const Options& config) {
  const std::string* enableIn = Option(config, "enable-in");
  const std::string* disableIn = Option(config, "disable-in");
  if (enableIn != nullptr) return InList(*enableIn, ProgramName());
  if (disableIn != nullptr) return !InList(*disableIn, ProgramName());
  return true;
}

}  // namespace

std::vector<ConfiguredModule> ReadModuleConfiguration() {
  const ConfigPaths& paths = Paths();
  UserMode mode = ModeOf(ParseFile(paths.systemConf), UserMode::Merge);
  if (mode == UserMode::Invalid) return {};
  // p11-kit never lets a user's files steer a program run as root or setuid.
  if (mode != UserMode::None &&
      (getauxval(AT_SECURE) != 0 || getuid() == 0 || secure_getenv("P11_KIT_NO_USER_CONFIG"))) {
    mode = UserMode::None;
  }
  if (mode != UserMode::None) {
    const std::string userConf = Expand(paths.userConf);
    mode = ModeOf(userConf.empty() ? Options{} : ParseFile(userConf), mode);
    if (mode == UserMode::Invalid) return {};
  }

  std::map<std::string, Options> configs;
  if (mode != UserMode::None) {
    if (const std::string folder = Expand(paths.userModules); !folder.empty()) {
      LoadFolder(folder, configs);
    }
  }
  if (mode != UserMode::Only) {
    LoadFolder(paths.systemModules, configs);
    LoadFolder(paths.packageModules, configs);
  }

  std::vector<ConfiguredModule> modules;
  for (const auto& [name, config] : configs) {
    if (!EnabledHere(config)) continue;
    const std::string* trust = Option(config, "trust-policy");
    if (trust != nullptr && *trust == "yes") continue;
    const std::string* remote = Option(config, "remote");
    const std::string* file = Option(config, "module");
    if (remote == nullptr && file == nullptr) continue;  // p11-kit skips it too
    ConfiguredModule module;
    module.name = name;
    const std::string* priority = Option(config, "priority");
    module.priority = priority != nullptr ? std::atoi(priority->c_str()) : 0;
    if (remote == nullptr) {
      const fs::path path(*file);
      module.file =
          path.is_absolute() ? path.string() : (fs::path(ORDAVIK_P11_MODULE_PATH) / path).string();
    }
    modules.push_back(std::move(module));
  }
  return modules;
}

}  // namespace ordavik::crypt::detail

namespace ordavik::crypt {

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

}  // namespace ordavik::crypt
