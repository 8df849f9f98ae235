// SPDX-License-Identifier: Apache-2.0
#include "testkit/tpm.h"

// Must come before pkcs11.h is included: the macro keeps that header from defining TRUE and FALSE,
// so the code below uses CK_TRUE.
#define CK_DISABLE_TRUE_FALSE 1
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ordavik::testkit {

namespace fs = std::filesystem;

namespace {

// Marked noreturn so that a function with a result, such as FreePortPair or TpmModulePath, can end
// in a call to it without a return statement.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// Puts the PKCS#11 return value in hex after the failed step, so a return value of 160 from
// C_Login reads "C_Login: CKR 0xa0".
[[noreturn]] void FailCk(const std::string& what, CK_RV rv) {
  std::ostringstream text;
  text << what << ": CKR 0x" << std::hex << rv;
  Fail(text.str());
}

void Check(const std::string& what, CK_RV rv) {
  if (rv != CKR_OK) FailCk(what, rv);
}

// An empty TMPDIR counts as unset, since it would otherwise put the folder at the filesystem root.
// mkdtemp replaces the XXXXXX inside `pattern` itself, so after the call the string is the name of
// the new folder.
fs::path MakeFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ordavik-tpm-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp " + pattern + ": " + std::strerror(errno));
  return pattern;
}

// A file that cannot be opened yields an empty string rather than an exception, so an error
// message built from it still goes out.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A loopback port nobody listens on now, whose next port is free too.
int FreePortPair() {
  // Both sockets stay bound until the pair is complete, which proves the two ports free at the
  // same moment. They never listen, and they are closed before returning so that swtpm can bind
  // the ports itself.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fds[2] = {-1, -1};
    int port = 0;
    for (int i = 0; i < 2; ++i) {
      fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fds[i] < 0) Fail(std::string("socket: ") + std::strerror(errno));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Port 0 lets the kernel choose for the first socket; the second asks for the number after
      // it. If the kernel gives 40000, the second bind tries 40001, and if that is taken, the
      // whole attempt starts again with a new first port.
      address.sin_port = htons(static_cast<std::uint16_t>(i == 0 ? 0 : port + 1));
      socklen_t size = sizeof address;
      if (bind(fds[i], reinterpret_cast<sockaddr*>(&address), size) != 0) break;
      if (i == 0) {
        getsockname(fds[i], reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        // 65535 has no next port, and 65536 would wrap to 0 in the 16-bit cast above, which means
        // "choose one" to the kernel.
        if (port >= 65535) break;
      } else {
        close(fds[0]);
        close(fds[1]);
        return port;
      }
    }
    // Reached after a break only. Entries still at -1 were never opened and are skipped.
    for (const int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  Fail("no two free loopback ports in a row");
}

// True once something accepts connections on 127.0.0.1:`port`.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Failing to get a socket counts as "not yet", so the polling loop in StartTpm just asks again
  // until its deadline.
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// ---- DER, just enough for a SubjectPublicKeyInfo

void AppendElement(Bytes& out, std::uint8_t tag, const Bytes& content) {
  // Writes tag, length, content. Below 128 the length is one byte; above, it is a count byte with
  // the top bit set, then the length in big-endian order. A content of 300 bytes (0x12C) gives 82
  // 01 2C.
  out.push_back(tag);
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    Bytes length;
    for (std::size_t rest = n; rest != 0; rest >>= 8) {
      // Inserting at the front turns the low-byte-first loop into big-endian order, with no
      // leading zero byte because the loop stops when nothing is left.
      length.insert(length.begin(), static_cast<std::uint8_t>(rest & 0xFF));
    }
    out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
}

Bytes Element(std::uint8_t tag, const Bytes& content) {
  Bytes out;
  AppendElement(out, tag, content);
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// DER integers are signed and as short as possible. Leading zeros go first, then one zero returns
// if the top bit is set, or the number would read as negative: 00 00 8F becomes 8F, then 00 8F.
// The exponent 01 00 01 stays as it is, and an empty value becomes a single 00.
Bytes UnsignedInteger(Bytes value) {
  while (value.size() > 1 && value[0] == 0) value.erase(value.begin());
  if (value.empty() || (value[0] & 0x80) != 0) value.insert(value.begin(), 0);
  return Element(0x02, value);
}

Bytes BitString(const Bytes& bits) {
  // The first content byte of a BIT STRING counts the unused bits at its end; whole bytes leave
  // none.
  Bytes content{0};
  content.insert(content.end(), bits.begin(), bits.end());
  return Element(0x03, content);
}

// The SubjectPublicKeyInfo of an RSA key from its modulus and exponent.
Bytes RsaSpki(const Bytes& modulus, const Bytes& exponent) {
  // Already a complete DER element, tag and length included, so it is concatenated as it stands.
  // The 05 00 after it is the NULL that RSA's algorithm identifier carries as parameters.
  static const Bytes kRsaEncryption{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                    0xF7, 0x0D, 0x01, 0x01, 0x01};
  const Bytes algorithm = Element(0x30, Concat({kRsaEncryption, {0x05, 0x00}}));
  const Bytes key = Element(0x30, Concat({UnsignedInteger(modulus), UnsignedInteger(exponent)}));
  return Element(0x30, Concat({algorithm, BitString(key)}));
}

// The SubjectPublicKeyInfo of an EC key from CKA_EC_PARAMS (a named curve)
// and CKA_EC_POINT (the point DER-wrapped in an OCTET STRING, or raw).
Bytes EcSpki(const Bytes& params, Bytes point) {
  // A wrapped P-256 point is 67 bytes, 04 41 04 and then the coordinates: 0x41 is 65, the 67 bytes
  // less the two of the header. Those two are dropped, because the BIT STRING of a
  // SubjectPublicKeyInfo holds the bare point.
  if (point.size() > 2 && point[0] == 0x04 && (point[1] & 0x80) == 0 &&
      point[1] == point.size() - 2 && point.size() % 2 == 1 && point[2] == 0x04) {
    // DER OCTET STRING around an uncompressed point of odd length
    point.erase(point.begin(), point.begin() + 2);
  }
  static const Bytes kEcPublicKey{0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
  // `params` is the curve's OID in DER as the token returned it, so it needs no further wrapping.
  const Bytes algorithm = Element(0x30, Concat({kEcPublicKey, params}));
  return Element(0x30, Concat({algorithm, BitString(point)}));
}

// One managed p11-kit load of tpm2-pkcs11, initialised for its life.
class Module {
 public:
  Module() {
    // Flags of 0 ask p11-kit for a managed module, whose initialisation is shared and counted
    // among its users in this process.
    fn_ = p11_kit_module_load(TpmModulePath().c_str(), 0);
    if (fn_ == nullptr) {
      const char* msg = p11_kit_message();
      Fail(std::string("p11-kit could not load tpm2-pkcs11: ") + (msg != nullptr ? msg : ""));
    }
    if (const CK_RV rv = p11_kit_module_initialize(fn_); rv != CKR_OK) {
      // The destructor does not run when a constructor throws, so the load has to be released
      // here.
      p11_kit_module_release(fn_);
      FailCk("initialising tpm2-pkcs11", rv);
    }
  }
  ~Module() {
    p11_kit_module_finalize(fn_);
    p11_kit_module_release(fn_);
  }
  // A copy would finalise and release the same load a second time.
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  CK_FUNCTION_LIST* operator->() const { return fn_; }

 private:
  CK_FUNCTION_LIST* fn_ = nullptr;
};

Bytes Attribute(const Module& fn, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object,
                CK_ATTRIBUTE_TYPE type) {
  // PKCS#11 reads in two calls: with a null pointer the module only reports the length, then the
  // second call fills a buffer of that size. The final resize follows the length the second call
  // reports.
  CK_ATTRIBUTE a{type, nullptr, 0};
  Check("reading an attribute's size", fn->C_GetAttributeValue(s, object, &a, 1));
  Bytes value(a.ulValueLen);
  a.pValue = value.data();
  Check("reading an attribute", fn->C_GetAttributeValue(s, object, &a, 1));
  value.resize(a.ulValueLen);
  return value;
}

// Generates `pair` on the TPM in the user's session; its SubjectPublicKeyInfo.
Bytes Generate(const Module& fn, CK_SESSION_HANDLE s, const PairLayout& pair) {
  // Builds the two templates, has the TPM make the pair as token objects, then reads the public
  // half back to encode it. Key kinds other than RSA and P-256 are refused before the token is
  // touched.
  const bool rsa = pair.alg == KeyAlg::Rsa1024 || pair.alg == KeyAlg::Rsa2048;
  if (!rsa && pair.alg != KeyAlg::EcP256) Fail("a TPM token holds RSA and EC P-256 pairs only");
  const bool exchange = pair.cls == KeyClass::Exchange;
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = pair.alg == KeyAlg::Rsa1024 ? 1024 : 2048;
  CK_BYTE exponent[] = {0x01, 0x00, 0x01};
  // prime256v1
  CK_BYTE curve[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  // CK_ATTRIBUTE holds plain pointers, not copies. `yes`, `bits`, the arrays and the strings of
  // `pair` must therefore stay alive and unchanged until C_GenerateKeyPair returns. The
  // const_casts are there because the field is a non-const pointer.
  auto* label = const_cast<char*>(pair.label.data());
  auto* id = const_cast<std::uint8_t*>(pair.id.data());
  std::vector<CK_ATTRIBUTE> pub = {
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_LABEL, label, pair.label.size()},
      {CKA_ID, id, pair.id.size()},
  };
  std::vector<CK_ATTRIBUTE> priv = {
      {CKA_TOKEN, &yes, sizeof yes},     {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_SENSITIVE, &yes, sizeof yes}, {CKA_LABEL, label, pair.label.size()},
      {CKA_ID, id, pair.id.size()},
  };
  // Only the usages the pair's class asks for are named: the TPM refuses a
  // template that forbids what its key type always allows (an RSA key signs).
  const auto allow = [&](CK_ATTRIBUTE_TYPE onPublic, CK_ATTRIBUTE_TYPE onPrivate) {
    pub.push_back({onPublic, &yes, sizeof yes});
    priv.push_back({onPrivate, &yes, sizeof yes});
  };
  // A Signature pair gets verify and sign, an RSA Exchange pair encrypt and decrypt, an EC
  // Exchange pair derive on both halves.
  if (!exchange) {
    allow(CKA_VERIFY, CKA_SIGN);
  } else if (rsa) {
    allow(CKA_ENCRYPT, CKA_DECRYPT);
  } else {
    allow(CKA_DERIVE, CKA_DERIVE);
  }
  CK_MECHANISM mechanism{rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  if (rsa) {
    pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
    pub.push_back({CKA_PUBLIC_EXPONENT, exponent, sizeof exponent});
  } else {
    pub.push_back({CKA_EC_PARAMS, curve, sizeof curve});
  }
  CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
  Check("C_GenerateKeyPair " + pair.label,
        fn->C_GenerateKeyPair(s, &mechanism, pub.data(), pub.size(), priv.data(), priv.size(),
                              &pubKey, &privKey));
  if (rsa) {
    return RsaSpki(Attribute(fn, s, pubKey, CKA_MODULUS),
                   Attribute(fn, s, pubKey, CKA_PUBLIC_EXPONENT));
  }
  return EcSpki(Attribute(fn, s, pubKey, CKA_EC_PARAMS), Attribute(fn, s, pubKey, CKA_EC_POINT));
}

// C_InitToken takes a label of exactly 32 bytes, blank-padded, with no length and no terminator.
// "tok" gets 29 blanks; text beyond 32 bytes is cut.
std::string Padded(const std::string& text) {
  std::string out = text.substr(0, 32);
  out.resize(32, ' ');
  return out;
}

}  // namespace

// The first readable path wins, so the order of the list is the order of preference.
std::string TpmModulePath() {
  for (const char* path :
       {"/usr/lib/x86_64-linux-gnu/pkcs11/libtpm2_pkcs11.so",
        "/usr/lib/x86_64-linux-gnu/libtpm2_pkcs11.so.1", "/usr/lib/pkcs11/libtpm2_pkcs11.so"}) {
    if (access(path, R_OK) == 0) return path;
  }
  Fail("tpm2-pkcs11 is not installed (package libtpm2-pkcs11-1)");
}

// Starts a software TPM, points the environment at it, prepares the store with the command-line
// tools, then initialises a token and generates the pairs over PKCS#11. The TPM, the folder and
// the variables outlive the constructor, so later loads of the module can reach the token. If a
// step throws, the destructor will not run, hence the catch that calls Stop.
TpmToken::TpmToken(const TokenLayout& layout) : dir_(MakeFolder()) {
  try {
    StartTpm();
    const std::string tcti = "swtpm:host=127.0.0.1,port=" + std::to_string(port_);
    const fs::path store = dir_ / "store";
    fs::create_directories(store);
    // Set before the tools run and before `fn` loads the module, as these settings tell them which
    // TPM and store to use.
    tcti_.emplace("TPM2_PKCS11_TCTI", tcti);
    store_.emplace("TPM2_PKCS11_STORE", store.string());
    tools_.emplace("TPM2TOOLS_TCTI", tcti);
    // The store's primary key, made persistent (0x81000001). A bare TPM has
    // no resource manager to swap transient objects out: the objects the
    // tools leave loaded are flushed, or the module runs out of object slots.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"tpm2_ptool", "init", "--path=" + store.string()},
          std::vector<std::string>{"tpm2_flushcontext", "--transient-object"}}) {
      const auto [status, output] = RunProgram(command);
      if (status != 0) Fail(command[0] + ": " + output);
    }

    built_.label = layout.label;
    // Declared inside the try block, so it is finalised at the block's end and, on an exception,
    // before the handler's Stop ends the TPM it talks to.
    Module fn;
    CK_ULONG count = 0;
    Check("C_GetSlotList", fn->C_GetSlotList(CK_TRUE, nullptr, &count));
    std::vector<CK_SLOT_ID> slots(count);
    Check("C_GetSlotList", fn->C_GetSlotList(CK_TRUE, slots.data(), &count));
    // Checked before slots[0] is read, which an empty vector does not have.
    if (count == 0) Fail("tpm2-pkcs11 shows no slot");
    const CK_SLOT_ID slot = slots[0];
    const std::string label = Padded(layout.label);
    // Comes before any session is opened, because PKCS#11 refuses to initialise a token that has
    // one. It also sets the SO PIN that the login below uses.
    Check("C_InitToken",
          fn->C_InitToken(slot,
                          reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(layout.soPin.data())),
                          layout.soPin.size(),
                          reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(label.data()))));
    CK_TOKEN_INFO info{};
    Check("C_GetTokenInfo", fn->C_GetTokenInfo(slot, &info));
    std::string serial(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
    // The serial field is fixed-size and blank-padded. If it is all blanks, find_last_not_of gives
    // npos, npos + 1 is 0, and the whole string is erased.
    serial.erase(serial.find_last_not_of(' ') + 1);
    built_.serial = serial;

    CK_SESSION_HANDLE s = 0;
    Check("C_OpenSession",
          fn->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    auto pin = [](const std::string& p) {
      return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(p.data()));
    };
    // Only the security officer can set the first user PIN, and a token allows one kind of login
    // at a time, so this logout must precede the user logins below.
    Check("C_Login SO", fn->C_Login(s, CKU_SO, pin(layout.soPin), layout.soPin.size()));
    Check("C_InitPIN", fn->C_InitPIN(s, pin(layout.userPin), layout.userPin.size()));
    Check("C_Logout", fn->C_Logout(s));
    // One login per pair: the module keeps what it made loaded until the
    // logout, and a bare TPM holds only three objects.
    for (const PairLayout& pair : layout.pairs) {
      Check("C_Login", fn->C_Login(s, CKU_USER, pin(layout.userPin), layout.userPin.size()));
      built_.publicKeyInfo.push_back(Generate(fn, s, pair));
      // No certificate is written here; the empty entry keeps this list in step with
      // publicKeyInfo, one element per pair.
      built_.storedCertificate.emplace_back();
      Check("C_Logout", fn->C_Logout(s));
    }
    fn->C_CloseSession(s);
  } catch (...) {
    Stop();
    throw;
  }
}

TpmToken::~TpmToken() { Stop(); }

// Returns only once both ports accept connections. A child that exits early leads to another
// attempt with new ports; one that is still running after 20 seconds without opening them ends the
// whole start.
void TpmToken::StartTpm() {
  const fs::path state = dir_ / "state";
  fs::create_directories(state);
  const fs::path out = dir_ / "swtpm.out";
  std::string why;
  // Another process may take the ports between choosing and binding them;
  // swtpm then ends at once, and a new pair is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePortPair();
    // The TCTI reaches the TPM's commands on `port_` and its control channel
    // on the next port.
    const std::vector<std::string> argv = {
        "swtpm",
        "socket",
        "--tpm2",
        "--tpmstate",
        "dir=" + state.string(),
        "--server",
        "type=tcp,port=" + std::to_string(port_) + ",bindaddr=127.0.0.1",
        "--ctrl",
        "type=tcp,port=" + std::to_string(port_ + 1) + ",bindaddr=127.0.0.1",
        "--flags",
        "not-need-init,startup-clear"};
    std::vector<char*> args;
    // `args` points into the strings of `argv`, which must stay unchanged until the spawn. The
    // list ends with a null pointer, as exec requires.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order added: stderr can only join the output file once stdout has
    // been opened on it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int err = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
      // posix_spawnp returns its error rather than setting errno, and may leave the pid undefined
      // on failure. With -1, Stop will not signal an unrelated process.
      pid_ = -1;
      Fail(std::string("cannot start swtpm (package swtpm): ") + std::strerror(err));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has reaped the child, so its pid may be reused and must not be signalled later.
        // The -1 also tells the code after the loop that the child exited rather than timed out.
        pid_ = -1;
        break;
      }
      if (Accepts(port_ + 1) && Accepts(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Read before Stop, which deletes the folder this file is in.
    why = ReadText(out);
    if (pid_ > 0) {
      Stop();
      Fail("swtpm did not open its ports: " + why);
    }
  }
  Fail("swtpm did not start: " + why);
}

// Can be called more than once: after a timeout StartTpm calls it and then the constructor's
// handler does, and the second call finds no process and no variables left.
void TpmToken::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting after SIGTERM reaps the child and makes sure it has stopped using its state folder
    // before that is removed. A signal that interrupts the wait only repeats it.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  tools_.reset();
  store_.reset();
  tcti_.reset();
  // The error_code overload reports trouble in `ec` instead of throwing, which matters because the
  // destructor runs this.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace ordavik::testkit
