// SPDX-License-Identifier: Apache-2.0
#include "testkit/modules.h"

// Has to stand above the include of p11-kit's pkcs11.h, which looks at it while being read.
#define CK_DISABLE_TRUE_FALSE 1
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/crypt/testing.h"

extern char** environ;

namespace ordavik::testkit {

namespace fs = std::filesystem;

namespace {

// Being noreturn, it lets a function such as FirstExisting end in a call to it without a return
// value.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// A fresh folder in memory where possible, as TokenDir makes its own. A Unix
// socket's path must stay under 108 bytes, so a long TMPDIR is passed over.
fs::path MakeFolder(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = "/tmp";
  // With a TMPDIR of 59 bytes the server's socket path comes to 59 + 1 + 15 ("ordavik-server-") +
  // 6 + 14 ("/pkcs11.socket") = 95 bytes, still under the limit. A longer prefix or socket name
  // uses up that margin.
  if (tmp != nullptr && *tmp != '\0' && std::strlen(tmp) < 60) {
    base = tmp;
  } else if (access("/dev/shm", W_OK | X_OK) == 0) {
    base = "/dev/shm";
  }
  std::string pattern = base + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X's in place, so `pattern` holds the folder's real name afterwards.
  // The caller owns the folder and has to remove it.
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp " + pattern + ": " + std::strerror(errno));
  return pattern;
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closed before the check, so that an error which only shows when the buffer is flushed is
  // reported too.
  out.close();
  if (!out) Fail("cannot write " + path.string());
}

// A file that cannot be opened reads as empty text rather than throwing, which suits its use
// inside an error message.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string FirstExisting(std::initializer_list<const char*> paths, const std::string& what) {
  for (const char* path : paths) {
    if (fs::exists(path)) return path;
  }
  Fail(what + " is not installed");
}

// A PKCS#11 URI's attribute value: everything but unreserved characters
// percent-encoded.
std::string UriValue(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // The unsigned value is needed twice: std::isalnum must not be given a negative char, and the
    // shift below has to give an index from 0 to 15.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // High half first: a space, 0x20, becomes "%20", and a two-byte UTF-8 letter such as C3 A9
      // becomes "%C3%A9".
      out += {'%', kHex[u >> 4], kHex[u & 0x0F]};
    }
  }
  return out;
}

// A path that does not exist yet is simply no socket, so this can be polled while the server
// starts.
bool IsSocket(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// ---------------------------------------------------------------- registry

ModuleRegistry::ModuleRegistry() : dir_(MakeFolder("ordavik-registry-")) {
  fs::create_directories(dir_ / "modules");
  // Keeps p11-kit from merging in the modules a user has configured for themselves, so tests see
  // the same registry on every machine.
  WriteText(dir_ / "pkcs11.conf", "user-config: none\n");
  // Comes last, once the folder and its pkcs11.conf are there to be read.
  ordavik::crypt::UseModuleConfiguration(dir_.string());
}

ModuleRegistry::~ModuleRegistry() {
  // The configuration is given up before its folder is deleted. The removal takes an error code
  // because a destructor must not throw.
  ordavik::crypt::UseModuleConfiguration({});
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Writes one option per line to modules/<name>.module; p11-kit takes the module's name from that
// file name, and ReadRegisteredTokenObjects looks it up by it. Adding a name again replaces its
// earlier options.
void ModuleRegistry::Add(const std::string& name, const std::vector<std::string>& options) const {
  std::string text;
  for (const std::string& option : options) text += option + "\n";
  WriteText(dir_ / "modules" / (name + ".module"), text);
}

void ModuleRegistry::Remove(const std::string& name) const {
  // Removing a name that was never added does nothing, as fs::remove only returns false for a
  // missing file.
  fs::remove(dir_ / "modules" / (name + ".module"));
}

// ---------------------------------------------------------------- forwarded token

P11KitServer::P11KitServer(const std::string& tokenLabel, const fs::path& softhsm2Conf)
    : dir_(MakeFolder("ordavik-server-")) {
  const fs::path socket = dir_ / "pkcs11.socket";
  const fs::path log = dir_ / "server.log";
  // --foreground keeps the server as our direct child, so that pid_ is the process to wait for and
  // to signal.
  const std::vector<std::string> argv = {
      "p11-kit",       "server",     "--foreground",      "--name",
      socket.string(), "--provider", SoftHsmModulePath(), "pkcs11:token=" + UriValue(tokenLabel)};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited SOFTHSM2_CONF (14 characters with its "=") is dropped, so that the child finds
    // only the one added below. This process's own environment stays as it is.
    if (std::strncmp(*e, "SOFTHSM2_CONF=", 14) != 0) env.emplace_back(*e);
  }
  env.push_back("SOFTHSM2_CONF=" + softhsm2Conf.string());

  // `args` and `envp` only point into the strings of `argv` and `env`, which must therefore stay
  // unchanged until the spawn.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they are added: stdout must already be the log when stderr is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A process group of its own, which the connections' `p11-kit remote`
  // processes join, so that Drop can end them together.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, which is why Drop can pass pid_ to
  // killpg.
  posix_spawnattr_setpgroup(&attributes, 0);
  const int err = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno. A constructor that throws gets
  // no destructor call, so the folder is removed here.
  if (err != 0) {
    pid_ = -1;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    Fail(std::string("cannot start p11-kit server: ") + std::strerror(err));
  }
  // The server makes its socket before it accepts anything; until then a
  // client would find nobody there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!IsSocket(socket)) {
    int status = 0;
    // Two ways to give up: the server has already exited, which this waitpid also reaps, or 20
    // seconds have passed.
    if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      // The log lies in the folder about to be removed, so it is read first.
      const std::string output = ReadText(log);
      // After a timeout the server still runs and is ended and reaped here; one that has exited
      // was reaped above, so kill finds no process and the wait is skipped.
      if (kill(pid_, SIGTERM) == 0) waitpid(pid_, &status, 0);
      pid_ = -1;
      std::error_code ec;
      fs::remove_all(dir_, ec);
      Fail("p11-kit server did not open its socket: " + output);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

P11KitServer::~P11KitServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits again when a signal interrupts it, so that no zombie is left. After Drop pid_ is -1
    // and this part is skipped.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Cuts off the server and its open connections at once, with no chance to close them in order. A
// second call does nothing; the folder stays until the destructor, so address() keeps its answer.
void P11KitServer::Drop() {
  if (pid_ <= 0) return;
  killpg(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string P11KitServer::address() const {
  // Has to name the same file as `socket` in the constructor.
  return "unix:path=" + (dir_ / "pkcs11.socket").string();
}

std::string P11KitClientPath() {
  return FirstExisting({"/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so",
                        "/usr/lib/aarch64-linux-gnu/pkcs11/p11-kit-client.so",
                        "/usr/lib64/pkcs11/p11-kit-client.so", "/usr/lib/pkcs11/p11-kit-client.so"},
                       "p11-kit's client module p11-kit-client.so");
}

std::string SoftoknModulePath() {
  return FirstExisting(
      {"/usr/lib/x86_64-linux-gnu/libsoftokn3.so", "/usr/lib/aarch64-linux-gnu/libsoftokn3.so",
       "/usr/lib64/libsoftokn3.so", "/usr/lib/libsoftokn3.so"},
      "NSS's softokn libsoftokn3.so");
}

// ---------------------------------------------------------------- NSS database

NssDatabase::NssDatabase(const std::string& password)
    : dir_(MakeFolder("ordavik-nss-")), password_(password) {
  // NSS keeps some allocations of its own and of NSPR past C_Finalize. Once
  // p11-kit unloads the softokn, a leak checker can no longer name the
  // library they came from (and so cannot be told to ignore them): the
  // softokn, and NSPR with it, stay loaded for the rest of the process.
  static void* const keepLoaded = dlopen(SoftoknModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
  (void)keepLoaded;
  // The destructor does not run if the constructor throws, so any failure in here removes the
  // folder before it is passed on.
  try {
    WriteText(dir_ / "password", password_ + "\n");
    // GenerateKeyPair hands this file to certutil with -z as its random seed; without it certutil
    // asks for keystrokes at the terminal.
    std::uint8_t noise[2048];
    if (RAND_bytes(noise, sizeof noise) != 1) Fail("RAND_bytes");
    std::ofstream out(dir_ / "noise", std::ios::binary);
    out.write(reinterpret_cast<const char*>(noise), sizeof noise);
    out.close();
    if (password_.empty()) {
      Certutil({"-N", "--empty-password"});
    } else {
      Certutil({"-N", "-f", (dir_ / "password").string()});
    }
  } catch (...) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
}

NssDatabase::~NssDatabase() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string NssDatabase::Certutil(std::vector<std::string> args) const {
  args.insert(args.begin(), {"certutil", "-d", "sql:" + dir_.string()});
  const auto [status, output] = RunProgram(args);
  // After the insertion args[3] is the caller's first argument, so the message names the action,
  // such as "-N" or "-R".
  if (status != 0) Fail("certutil " + args[3] + " failed: " + output);
  return output;
}

// Has certutil create the pair while making a certificate request, then takes the public key from
// that request as a DER SubjectPublicKeyInfo. The private key stays in the database.
Bytes NssDatabase::GenerateKeyPair(KeyAlg alg) const {
  const fs::path request = dir_ / "request.der";
  std::vector<std::string> args = {
      "-R", "-s", "CN=Ordavik test", "-o", request.string(), "-z", (dir_ / "noise").string()};
  // Without the file certutil would prompt for the database's password.
  if (!password_.empty()) args.insert(args.end(), {"-f", (dir_ / "password").string()});
  switch (alg) {
    case KeyAlg::EcP256:
      args.insert(args.end(), {"-k", "ec", "-q", "nistp256"});
      break;
    case KeyAlg::Rsa2048:
      args.insert(args.end(), {"-k", "rsa", "-g", "2048"});
      break;
    default:
      Fail("certutil makes EC P-256 and RSA 2048 pairs here");
  }
  Certutil(args);
  std::ifstream in(request, std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(
      d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())), X509_REQ_free);
  // The key is borrowed from `req`: it must not be freed, and `req` has to live until the last
  // i2d_PUBKEY call.
  EVP_PKEY* key = req ? X509_REQ_get0_pubkey(req.get()) : nullptr;
  // With a null output i2d_PUBKEY only returns the length; the second call below writes the bytes
  // and moves `out` along, hence the separate pointer. An unreadable or empty request ends up as
  // length 0.
  const int length = key != nullptr ? i2d_PUBKEY(key, nullptr) : 0;
  if (length <= 0) Fail("certutil's certificate request does not decode");
  Bytes spki(static_cast<std::size_t>(length));
  unsigned char* out = spki.data();
  i2d_PUBKEY(key, &out);
  return spki;
}

std::string NssDatabase::ListCertificates() const { return Certutil({"-L"}); }

std::vector<std::string> NssDatabase::ModuleOptions() const {
  // Ready to pass to ModuleRegistry::Add. p11-kit hands the x-init-reserved text to the module's
  // C_Initialize, where the softokn reads which database to open.
  return {"module: " + SoftoknModulePath(), "x-init-reserved: configdir='sql:" + dir_.string() +
                                                "' certPrefix='' keyPrefix='' secmod='' flags="};
}

// ---------------------------------------------------------------- reading

std::vector<ObjectInfo> ReadRegisteredTokenObjects(const std::string& moduleName,
                                                   const std::string& tokenLabel,
                                                   const ReadOptions& options) {
  // Loading does not initialise the modules, so only the one wanted is started below. The list has
  // to be released on every way out.
  CK_FUNCTION_LIST** list = p11_kit_modules_load(nullptr, 0);
  if (list == nullptr) Fail("p11-kit could not load its registry");
  CK_FUNCTION_LIST* module = nullptr;
  for (CK_FUNCTION_LIST** m = list; *m != nullptr && module == nullptr; ++m) {
    char* name = p11_kit_module_get_name(*m);
    if (name != nullptr && moduleName == name) module = *m;
    // The name is the caller's to free, and a null one does no harm here.
    std::free(name);
  }
  if (module == nullptr) {
    p11_kit_modules_release(list);
    Fail("no module \"" + moduleName + "\" in the registry");
  }
  if (const CK_RV rv = p11_kit_module_initialize(module); rv != CKR_OK) {
    // A module that failed to initialise is released but not finalised.
    p11_kit_modules_release(list);
    Fail("module \"" + moduleName + "\" does not start: " + std::to_string(rv));
  }
  std::vector<ObjectInfo> objects;
  try {
    objects = ReadTokenObjectsOf(module, moduleName, tokenLabel, options);
  } catch (...) {
    // Finalise comes before release, since `module` belongs to the list and must not be used once
    // that is released. The normal path below keeps the same order.
    p11_kit_module_finalize(module);
    p11_kit_modules_release(list);
    throw;
  }
  p11_kit_module_finalize(module);
  p11_kit_modules_release(list);
  return objects;
}

}  // namespace ordavik::testkit
