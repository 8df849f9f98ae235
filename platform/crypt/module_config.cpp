// SPDX-License-Identifier: Apache-2.0
// p11-kit's module configuration, read again beside p11-kit's own loading.
//
// p11-kit loads every registered module itself (remote modules, x-init-reserved,
// enable-in and the other options hold only through its loading), but it
// drops a module whose file does not load without a word. The provider list
// must still show such a module, so its configuration is read here by
// p11-kit's rules: which files, in which order, which of them a program run as
// root or setuid ignores, and which modules this program may use. Where
// p11-kit refuses the whole registry, so does this reading, so that the
// provider list never shows modules p11-kit would not load.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypt/lock.h"
#include "platform/crypt/module_config.h"
#include "platform/crypt/registry.h"

namespace ordavik::crypt::detail {

ConfigPaths DefaultPaths() {
  const std::string system = std::string(ORDAVIK_P11_SYSCONFDIR) + "/pkcs11";
  return {system + "/pkcs11.conf", "~/.config/pkcs11/pkcs11.conf", ORDAVIK_P11_PACKAGE_MODULES,
          system + "/modules", "~/.config/pkcs11/modules"};
}

ConfigPaths& Paths() {
  static ConfigPaths* paths = new ConfigPaths(DefaultPaths());
  return *paths;
}

namespace {

namespace fs = std::filesystem;

bool Ignored(int error, unsigned ignore) {
  return ((ignore & kIgnoreMissing) != 0 && (error == ENOENT || error == ENOTDIR)) ||
         ((ignore & kIgnoreDenied) != 0 && (error == EPERM || error == EACCES));
}

// C's isspace in the C locale, as p11-kit's lexer strips lines.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view Strip(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A field as p11-kit copies it (strndup): up to its first NUL.
std::string UpToNul(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

// p11-kit's lexer over a file's bytes: blank and '#' lines skipped, "key:
// value" lines taken (a repeated key's last value wins); a "[section]", a
// PEM block or a line without a colon refuses the file, and so the registry.
bool ParseText(std::string_view data, const std::string& path, Options& options, Refusal& refusal) {
  while (!data.empty()) {
    if (data.starts_with("-----BEGIN ")) return refusal.Set(path + ": unexpected pem block");
    const auto newline = data.find('\n');
    const std::string_view line = Strip(data.substr(0, newline));
    data.remove_prefix(newline == std::string_view::npos ? data.size() : newline + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') return refusal.Set(path + ": unexpected section header");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      return refusal.Set(path + ": invalid field line: no colon");
    }
    options[UpToNul(Strip(line.substr(0, colon)))] = UpToNul(Strip(line.substr(colon + 1)));
  }
  return true;
}

}  // namespace

bool ParseFile(const std::string& path, unsigned ignore, Options& options, Refusal& refusal) {
  // Without O_NONBLOCK a FIFO's open waits for a writer; the type is checked
  // on what was opened, so that nothing can swap the file in between.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    if (Ignored(error, ignore)) return true;
    return refusal.Set("couldn't open config file: " + path + ": " + std::strerror(error));
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return refusal.Set("couldn't stat config file: " + path + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return refusal.Set("couldn't open config file: " + path + ": " + std::strerror(EISDIR));
  }
  if (S_ISFIFO(st.st_mode)) {
    return refusal.Set(path + ": a FIFO, which p11-kit would wait on for a writer",
                       Refusal::Reading::Unsafe);
  }
  if (!S_ISREG(st.st_mode)) return true;  // a device: p11-kit maps its size, 0
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxModuleFileBytes) {
    return refusal.Set(path + ": " + std::to_string(st.st_size) + " bytes, more than the " +
                           std::to_string(kMaxModuleFileBytes) + " a configuration file may hold",
                       Refusal::Reading::Unsafe);
  }
  // The size fstat gave, and no more: a file that grows meanwhile is read
  // as it was, as p11-kit maps it.
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t got = read(fd, data.data() + done, data.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return refusal.Set("couldn't read config file: " + path + ": " + std::strerror(errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  data.resize(done);
  return ParseText(data, path, options, refusal);
}

namespace {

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

UserMode ModeOf(const Options& options, UserMode fallback, Refusal& refusal) {
  const std::string* mode = Option(options, "user-config");
  if (mode == nullptr) return fallback;
  if (*mode == "none") return UserMode::None;
  if (*mode == "merge") return UserMode::Merge;
  if (*mode == "only" || *mode == "override") return UserMode::Only;
  refusal.Set("invalid mode for 'user-config': " + *mode);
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
// False (with `refusal` set) where p11-kit refuses the registry: an entry it
// cannot stat (a dangling symlink) or a file it refuses.
bool LoadFolder(const std::string& folder, unsigned ignore, std::map<std::string, Options>& configs,
                Refusal& refusal) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    const int error = errno;
    if (Ignored(error, ignore)) return true;
    return refusal.Set("couldn't list directory: " + folder + ": " + std::strerror(error));
  }
  bool ok = true;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      ok = refusal.Set("couldn't stat path: " + path + ": " + std::strerror(errno));
      break;
    }
    if (S_ISDIR(st.st_mode)) continue;
    Options options;
    if (!ParseFile(path, ignore, options, refusal)) {
      ok = false;
      break;
    }
    Options& config = configs[NameOf(name)];
    for (auto& [key, value] : options) config.emplace(key, value);
  }
  closedir(dir);
  return ok;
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

ModuleConfiguration ReadModuleConfiguration() {
  const ConfigPaths& paths = Paths();
  ModuleConfiguration result;
  Refusal refusal;
  const auto refused = [&] {
    result.refusal = std::move(refusal.text);
    result.unsafe = refusal.unsafe;
    return result;
  };
  Options system;
  if (!ParseFile(paths.systemConf, kIgnoreMissing, system, refusal)) return refused();
  UserMode mode = ModeOf(system, UserMode::Merge, refusal);
  if (mode == UserMode::Invalid) return refused();
  // p11-kit never lets a user's files steer a program run as root or setuid.
  if (mode != UserMode::None &&
      (getauxval(AT_SECURE) != 0 || getuid() == 0 || secure_getenv("P11_KIT_NO_USER_CONFIG"))) {
    mode = UserMode::None;
  }
  if (mode != UserMode::None) {
    const std::string userConf = Expand(paths.userConf);
    Options user;
    if (!userConf.empty() && !ParseFile(userConf, kIgnoreMissing | kIgnoreDenied, user, refusal)) {
      return refused();
    }
    mode = ModeOf(user, mode, refusal);
    if (mode == UserMode::Invalid) return refused();
  }

  std::map<std::string, Options> configs;
  if (mode != UserMode::None) {
    if (const std::string folder = Expand(paths.userModules);
        !folder.empty() && !LoadFolder(folder, kIgnoreMissing | kIgnoreDenied, configs, refusal)) {
      return refused();
    }
  }
  if (mode != UserMode::Only) {
    if (!LoadFolder(paths.systemModules, kIgnoreMissing, configs, refusal) ||
        !LoadFolder(paths.packageModules, kIgnoreMissing, configs, refusal)) {
      return refused();
    }
  }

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
    result.modules.push_back(std::move(module));
  }
  return result;
}

}  // namespace ordavik::crypt::detail
