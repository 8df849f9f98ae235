// SPDX-License-Identifier: Apache-2.0
#include "testkit/token.h"

#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "testkit/certificates.h"
#include "testkit/softhsm.h"

namespace ordavik::testkit {

namespace fs = std::filesystem;

namespace detail {

// Builds SoftHSM2 tokens in a folder of their own and reads tokens back through PKCS#11. TokenDir
// writes the configuration and puts the settings in place before a module is loaded, since
// SoftHSM2 reads them when it starts. AddToken then has softhsm2-util initialise a token, finds
// its slot and creates the layout's objects in one logged-in session, or leaves that to a child
// process when the token is not visible here. Modules and sessions are held by scoped objects, the
// module declared first so that the session closes before the module is finalised. Failures are
// mostly reported by throwing.
void Fail(const std::string& what) { throw std::runtime_error(what); }

// The buffer holds "0x", the 16 digits of a 64-bit value and the closing zero with room to spare.
// A C_Login that returns CKR_PIN_INCORRECT reads "C_Login failed with CKR 0xa0".
void FailCk(const std::string& what, CK_RV rv) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", rv);
  throw std::runtime_error(what + " failed with CKR " + buf);
}

}  // namespace detail

namespace {

using detail::Fail;
using detail::FailCk;
using detail::SlotToken;

// One p11-kit load of a module, managed, initialised for its lifetime.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& path) {
    fn_ = p11_kit_module_load(path.c_str(), 0);
    if (fn_ == nullptr) {
      const char* msg = p11_kit_message();
      Fail("p11-kit could not load " + path + (msg != nullptr ? std::string(": ") + msg : ""));
    }
    // A constructor that throws gets no destructor call, so a module that loaded but did not
    // initialise is released here by hand.
    if (const CK_RV rv = p11_kit_module_initialize(fn_); rv != CKR_OK) {
      p11_kit_module_release(fn_);
      FailCk("initialising " + path, rv);
    }
  }
  // Undoes the constructor in reverse. The module itself can stay initialised after this when
  // something else in the process still holds it, which is the case AddToken has to provide for.
  ~LoadedModule() {
    p11_kit_module_finalize(fn_);
    p11_kit_module_release(fn_);
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  CK_FUNCTION_LIST* operator->() const { return fn_; }
  CK_FUNCTION_LIST* get() const { return fn_; }

 private:
  CK_FUNCTION_LIST* fn_ = nullptr;
};

// An open session on one slot, closed with the object. It borrows the module pointer, so the
// LoadedModule behind it must outlive it. When opening fails the constructor throws and there is
// nothing to close.
class Session {
 public:
  Session(CK_FUNCTION_LIST* module, CK_SLOT_ID slot, bool readWrite) : module_(module) {
    // PKCS#11 requires CKF_SERIAL_SESSION on every open. CKF_RW_SESSION is what allows token
    // objects to be created or destroyed; reading does without it.
    CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
    if (const CK_RV rv = module_->C_OpenSession(slot, flags, nullptr, nullptr, &handle_);
        rv != CKR_OK) {
      FailCk("C_OpenSession", rv);
    }
  }
  ~Session() { module_->C_CloseSession(handle_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The PIN is copied because C_Login takes a pointer to non-const bytes. Login state belongs to
  // the token and is shared by the process's sessions, so finding the user already logged in
  // counts as success.
  void Login(const std::string& pin) const {
    std::string copy = pin;
    const CK_RV rv = module_->C_Login(handle_, CKU_USER,
                                      reinterpret_cast<CK_UTF8CHAR*>(copy.data()), copy.size());
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) FailCk("C_Login", rv);
  }
  CK_SESSION_HANDLE handle() const { return handle_; }

 private:
  CK_FUNCTION_LIST* module_;
  CK_SESSION_HANDLE handle_ = 0;
};

// PKCS#11 fills fixed-size text fields with blanks and no closing zero: a 32-byte label field
// holding "test" and 28 blanks gives "test", and one of blanks alone gives an empty string.
std::string Trimmed(const unsigned char* text, std::size_t size) {
  std::string s(reinterpret_cast<const char*>(text), size);
  const std::size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// Lists slots in two calls, the first for the count and the second for the ids. Slots whose token
// cannot be queried are passed over, so one bad slot does not hide the others.
std::vector<SlotToken> PresentTokens(CK_FUNCTION_LIST* module) {
  CK_ULONG count = 0;
  if (const CK_RV rv = module->C_GetSlotList(CK_TRUE, nullptr, &count); rv != CKR_OK) {
    FailCk("C_GetSlotList", rv);
  }
  std::vector<CK_SLOT_ID> slots(count);
  if (const CK_RV rv = module->C_GetSlotList(CK_TRUE, slots.data(), &count); rv != CKR_OK) {
    FailCk("C_GetSlotList", rv);
  }
  // The second call stores how many ids it wrote, which may be fewer than the first call
  // announced; the surplus zeros must not be taken for slot 0.
  slots.resize(count);
  std::vector<SlotToken> out;
  for (const CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    if (module->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
    // Leaves out blank tokens, such as the free slot SoftHSM2 shows for the next token to be
    // initialised in.
    if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
    out.push_back({slot, Trimmed(info.label, sizeof info.label),
                   Trimmed(info.serialNumber, sizeof info.serialNumber)});
  }
  return out;
}

// The first present token labelled `label`; throws when there is none.
SlotToken TokenLabelled(CK_FUNCTION_LIST* module, const std::string& label) {
  for (const SlotToken& t : PresentTokens(module)) {
    if (t.label == label) return t;
  }
  Fail("no token \"" + label + "\" is present");
}

// An attribute template that owns its values.
class Template {
 public:
  void Bool(CK_ATTRIBUTE_TYPE type, bool value) {
    Add(type, Bytes{static_cast<std::uint8_t>(value ? CK_TRUE : CK_FALSE)});
  }
  // PKCS#11 passes numbers as a CK_ULONG in the machine's own size and byte order, so the bytes
  // are copied as they lie in memory.
  void Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    Add(type, std::move(b));
  }
  void Text(CK_ATTRIBUTE_TYPE type, const std::string& value) {
    Add(type, Bytes(value.begin(), value.end()));
  }
  void Add(CK_ATTRIBUTE_TYPE type, Bytes value) {
    values_.push_back(std::move(value));
    // The pointer is taken from the stored element, not from the parameter, which ends with this
    // call. An empty value becomes a null pointer with length 0.
    Bytes& v = values_.back();
    attrs_.push_back({type, v.empty() ? nullptr : v.data(), v.size()});
  }
  CK_OBJECT_HANDLE Create(CK_FUNCTION_LIST* module, const Session& session, const char* what) {
    CK_OBJECT_HANDLE handle = 0;
    const CK_RV rv =
        module->C_CreateObject(session.handle(), attrs_.data(), attrs_.size(), &handle);
    if (rv != CKR_OK) FailCk(std::string("creating the ") + what, rv);
    return handle;
  }

 private:
  // A deque, because adding at its end leaves earlier elements where they are, and attrs_ points
  // into them.
  std::deque<Bytes> values_;
  std::vector<CK_ATTRIBUTE> attrs_;
};

// Asks for the length first, then for the bytes. The result is nullopt when the object lacks the
// attribute or the module will not reveal it, and empty Bytes when the attribute is there with no
// content; ReadTokenObjectsOf relies on that difference for hasId.
std::optional<Bytes> Attribute(CK_FUNCTION_LIST* module, CK_SESSION_HANDLE session,
                               CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE attr{type, nullptr, 0};
  if (module->C_GetAttributeValue(session, object, &attr, 1) != CKR_OK ||
      attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return std::nullopt;
  }
  Bytes value(attr.ulValueLen);
  attr.pValue = value.empty() ? nullptr : value.data();
  if (module->C_GetAttributeValue(session, object, &attr, 1) != CKR_OK) return std::nullopt;
  value.resize(attr.ulValueLen);
  return value;
}

// A value of any other size counts as missing, so the copy never reads past the end of `b`.
CK_ULONG AsUlong(const std::optional<Bytes>& b, CK_ULONG fallback) {
  if (!b || b->size() != sizeof(CK_ULONG)) return fallback;
  CK_ULONG v = 0;
  std::memcpy(&v, b->data(), sizeof v);
  return v;
}

bool AsTrue(const std::optional<Bytes>& b) { return b && b->size() == 1 && (*b)[0] != 0; }

// The common attributes of the two key objects and the usage flags of the class.
void KeyCommon(Template& t, const PairLayout& pair, bool isPrivate, CK_KEY_TYPE keyType) {
  t.Ulong(CKA_CLASS, isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY);
  t.Ulong(CKA_KEY_TYPE, keyType);
  t.Bool(CKA_TOKEN, true);
  // Objects with CKA_PRIVATE true are hidden until the user logs in. privateVisible lets a reader
  // without a PIN see that the private key exists, while CKA_SENSITIVE below still keeps its value
  // from being read. Public keys are visible either way.
  t.Bool(CKA_PRIVATE, isPrivate && !pair.privateVisible);
  if (isPrivate) t.Bool(CKA_SENSITIVE, true);
  t.Text(CKA_LABEL, pair.label);
  // An empty id leaves CKA_ID out of the template instead of setting it to nothing.
  if (!pair.id.empty()) t.Add(CKA_ID, pair.id);
  const bool rsa = keyType == CKK_RSA;
  // Each half of an exchange pair gets its own side of the operation: an RSA private key decrypts
  // and unwraps, its public key encrypts and wraps. The other key types agree on a secret instead,
  // so both halves get CKA_DERIVE.
  if (pair.cls == KeyClass::Exchange) {
    if (rsa) {
      t.Bool(isPrivate ? CKA_DECRYPT : CKA_ENCRYPT, true);
      t.Bool(isPrivate ? CKA_UNWRAP : CKA_WRAP, true);
    } else {
      t.Bool(CKA_DERIVE, true);
    }
  } else {
    t.Bool(isPrivate ? CKA_SIGN : CKA_VERIFY, true);
    // The exchange usages are refused explicitly, since an attribute left out would take whatever
    // default the module has.
    t.Bool(isPrivate ? CKA_DECRYPT : CKA_ENCRYPT, false);
    t.Bool(isPrivate ? CKA_UNWRAP : CKA_WRAP, false);
    t.Bool(CKA_DERIVE, false);
  }
}

// Fills the private and the public template side by side and creates the objects only at the end,
// so an unsupported algorithm throws before anything reaches the token.
void ImportPair(CK_FUNCTION_LIST* module, const Session& session, const PairLayout& pair,
                const detail::KeyValues& key) {
  Template priv;
  Template pub;
  switch (pair.alg) {
    case KeyAlg::Rsa1024:
    case KeyAlg::Rsa2048: {
      KeyCommon(priv, pair, true, CKK_RSA);
      KeyCommon(pub, pair, false, CKK_RSA);
      priv.Add(CKA_MODULUS, key.modulus);
      priv.Add(CKA_PUBLIC_EXPONENT, key.publicExponent);
      priv.Add(CKA_PRIVATE_EXPONENT, key.privateExponent);
      // The primes, the two reduced exponents and the coefficient are the private key's Chinese
      // remainder values; the public object needs only the modulus and the public exponent.
      priv.Add(CKA_PRIME_1, key.prime1);
      priv.Add(CKA_PRIME_2, key.prime2);
      priv.Add(CKA_EXPONENT_1, key.exponent1);
      priv.Add(CKA_EXPONENT_2, key.exponent2);
      priv.Add(CKA_COEFFICIENT, key.coefficient);
      pub.Add(CKA_MODULUS, key.modulus);
      pub.Add(CKA_PUBLIC_EXPONENT, key.publicExponent);
      break;
    }
    case KeyAlg::EcP256:
    case KeyAlg::Ed25519: {
      const CK_KEY_TYPE type = pair.alg == KeyAlg::EcP256 ? CKK_EC : CKK_EC_EDWARDS;
      KeyCommon(priv, pair, true, type);
      KeyCommon(pub, pair, false, type);
      // Both objects name the curve in CKA_EC_PARAMS. The private one carries the secret in
      // CKA_VALUE, the public one its point in CKA_EC_POINT.
      priv.Add(CKA_EC_PARAMS, key.ecParams);
      priv.Add(CKA_VALUE, key.privateValue);
      pub.Add(CKA_EC_PARAMS, key.ecParams);
      pub.Add(CKA_EC_POINT, key.ecPoint);
      break;
    }
    default:
      Fail("GOST pairs are imported by ImportGostPair");
  }
  priv.Create(module, session, "private key");
  // Without publicObject the token holds the private key alone; BuildOn still reports the public
  // key to the caller.
  if (pair.publicObject) pub.Create(module, session, "public key");
}

void ImportGostPair(CK_FUNCTION_LIST* module, const Session& session, const PairLayout& pair,
                    const detail::GostParts& gost) {
  Template priv;
  Template pub;
  KeyCommon(priv, pair, true, CKK_GOSTR3410);
  KeyCommon(pub, pair, false, CKK_GOSTR3410);
  // The private value is drawn at random, independently of gost.value: 64 bytes for Gost2012_512
  // and 32 for the other GOST kinds.
  const Bytes secret = detail::RandomBytes(pair.alg == KeyAlg::Gost2012_512 ? 64 : 32);
  for (Template* t : {&priv, &pub}) {
    t->Add(CKA_GOSTR3410_PARAMS, gost.paramSet);
    t->Add(CKA_GOSTR3411_PARAMS, gost.digest);
  }
  priv.Add(CKA_VALUE, secret);
  pub.Add(CKA_VALUE, gost.value);
  priv.Create(module, session, "GOST private key");
  if (pair.publicObject) pub.Create(module, session, "GOST public key");
}

// The attributes of an X.509 certificate object holding `der`.
void CertificateObject(Template& t, const std::string& label, const Bytes& id, const Bytes& der,
                       bool isPrivate) {
  // Subject, issuer and serial number are taken from the certificate itself, so the attributes a
  // search compares agree with the DER in CKA_VALUE.
  const detail::CertificateFields fields = detail::FieldsOf(der);
  t.Ulong(CKA_CLASS, CKO_CERTIFICATE);
  t.Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
  t.Bool(CKA_TOKEN, true);
  t.Bool(CKA_PRIVATE, isPrivate);
  t.Text(CKA_LABEL, label);
  // A shared CKA_ID is how PKCS#11 users match a certificate to its key, so ImportCertificate
  // passes the pair's own id.
  if (!id.empty()) t.Add(CKA_ID, id);
  t.Add(CKA_SUBJECT, fields.subject);
  t.Add(CKA_ISSUER, fields.issuer);
  t.Add(CKA_SERIAL_NUMBER, fields.serialNumber);
  t.Add(CKA_VALUE, der);
}

Bytes ImportCertificate(CK_FUNCTION_LIST* module, const Session& session, const PairLayout& pair,
                        const Bytes& publicKeyInfo) {
  // A pair without a label still needs a name in its certificate, so the CN becomes "test"; the
  // object's CKA_LABEL stays empty.
  const Bytes der =
      detail::CertificateFor(publicKeyInfo, {{"CN", pair.label.empty() ? "test" : pair.label}});
  Template t;
  CertificateObject(t, pair.label, pair.id, der, false);
  t.Create(module, session, "certificate");
  return der;
}

}  // namespace

namespace detail {

std::optional<SlotToken> FindNewToken(CK_FUNCTION_LIST* module, const std::string& label,
                                      std::optional<CK_SLOT_ID> reported) {
  std::optional<SlotToken> found;
  for (const SlotToken& t : PresentTokens(module)) {
    if (t.label != label) continue;
    // There is no early exit, so without a reported slot a later match replaces an earlier one.
    // With two tokens labelled "t" listed in slots 5 and 9, a reported 5 gives slot 5 and no
    // report gives slot 9.
    if (!reported || t.slot == *reported) found = t;
  }
  return found;
}

// Both lists in the result run parallel to layout.pairs: entry i belongs to pair i. Objects are
// created pair by pair, so a failure halfway leaves the earlier pairs on the token.
BuiltToken BuildOn(CK_FUNCTION_LIST* module, const SlotToken& token, const TokenLayout& layout) {
  BuiltToken built;
  built.label = layout.label;
  built.serial = token.serial;
  const Session session(module, token.slot, true);
  // The login comes before the first object because the token accepts private objects only from a
  // logged-in user.
  session.Login(layout.userPin);
  for (const PairLayout& pair : layout.pairs) {
    if (IsGost(pair.alg)) {
      const GostParts gost = MakeGost(pair);
      built.publicKeyInfo.push_back(gost.spki);
      ImportGostPair(module, session, pair, gost);
    } else {
      const KeyValues key = MakeKey(pair.alg);
      built.publicKeyInfo.push_back(key.publicKeyInfo);
      ImportPair(module, session, pair, key);
    }
    // Uses the public key pushed just above, so this must stay after both branches. A pair without
    // a certificate adds empty Bytes, which keeps the indexes in step.
    built.storedCertificate.push_back(
        pair.withCertificate ? ImportCertificate(module, session, pair, built.publicKeyInfo.back())
                             : Bytes{});
  }
  return built;
}

}  // namespace detail

// ---------------------------------------------------------------- TokenDir

std::string SoftHsmModulePath() {
  // The candidates are tried in order and the first path that exists wins.
  for (const char* path :
       {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so",
        "/usr/lib/aarch64-linux-gnu/softhsm/libsofthsm2.so",
        "/usr/local/lib/softhsm/libsofthsm2.so"}) {
    if (fs::exists(path)) return path;
  }
  Fail("SoftHSM2's module libsofthsm2.so is not installed");
}

std::string FaultModulePath() { return ORDAVIK_FAULTMOD_PATH; }

TokenDir::TokenDir(Module module) : module_(module) {
  // SoftHSM2 rewrites an object file and the token's index file on every
  // object it creates; on a disk-backed /tmp each of those waits for I/O
  // (about 100 ms per key pair measured here, against 3 ms in memory), so a
  // memory file system is preferred when TMPDIR does not name a place.
  const char* tmp = std::getenv("TMPDIR");
  std::string base = "/tmp";
  // An empty TMPDIR counts as unset. Making a folder inside /dev/shm takes both write and search
  // permission, hence the two flags.
  if (tmp != nullptr && *tmp != '\0') {
    base = tmp;
  } else if (access("/dev/shm", W_OK | X_OK) == 0) {
    base = "/dev/shm";
  }
  std::string pattern = base + "/ordavik-tokens-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    Fail("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  dir_ = pattern;
  // The destructor does not run when a constructor throws, so the new folder is removed here. The
  // error_code form of remove_all does not throw on a failed removal, so the first error is the
  // one that reaches the caller.
  try {
    Prepare();
  } catch (...) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
}

// The path is made absolute because it goes into the configuration file and must hold from any
// working directory. An existing folder is accepted with the tokens in it, and keep_ makes the
// destructor leave it in place.
TokenDir::TokenDir(const fs::path& folder, Module module)
    : dir_(fs::absolute(folder)), module_(module), keep_(true) {
  fs::create_directories(dir_);
  Prepare();
}

void TokenDir::Prepare() {
  fs::create_directories(dir_ / "tokens");
  {
    // The inner scope closes the stream, so the file is written out before the settings below
    // point SoftHSM2 at it.
    std::ofstream conf(confPath());
    conf << "directories.tokendir = " << (dir_ / "tokens").string() << "\n"
         << "objectstore.backend = file\n"
         << "log.level = ERROR\n";
    if (!conf) Fail("cannot write " + confPath().string());
  }
  const std::string softhsm = SoftHsmModulePath();
  conf_.emplace("SOFTHSM2_CONF", confPath().string());
  // Either choice is registered under the name softhsm2, so users of the registry need not know
  // which they get. The fault module learns the real module's path from ORDAVIK_FAULT_TARGET.
  // AddToken, AddObject and RemoveCertificates load SoftHSM2 by its own path and so bypass the
  // fault module.
  if (module_ == Module::FaultModule) {
    modules_.emplace("ORDAVIK_PKCS11_MODULES", "softhsm2=" + FaultModulePath());
    target_.emplace("ORDAVIK_FAULT_TARGET", softhsm);
  } else {
    modules_.emplace("ORDAVIK_PKCS11_MODULES", "softhsm2=" + softhsm);
  }
}

TokenDir::~TokenDir() {
  // The settings are undone last first, and before the folder they refer to disappears.
  target_.reset();
  modules_.reset();
  conf_.reset();
  if (!keep_) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

const fs::path& TokenDir::dir() const { return dir_; }

fs::path TokenDir::confPath() const { return dir_ / "softhsm2.conf"; }

// Label and id both follow from the index: i = 300 gives "container 1300" and the id 01 2C. Ids
// stay distinct up to 65536 pairs, and labels keep four digits, so they sort in numeric order, up
// to 9000. A count of 0 gives a token without pairs.
TokenLayout ExchangeContainers(const std::string& tokenLabel, int count) {
  TokenLayout layout{tokenLabel, {}};
  for (int i = 0; i < count; ++i) {
    PairLayout pair;
    pair.label = "container " + std::to_string(1000 + i);
    pair.id = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xFF)};
    pair.cls = KeyClass::Exchange;
    pair.alg = KeyAlg::EcP256;
    layout.pairs.push_back(pair);
  }
  return layout;
}

BuiltToken TokenDir::AddToken(const TokenLayout& layout) {
  // The label field of a PKCS#11 token has 32 bytes, so a longer label could not be found again by
  // comparison.
  if (layout.label.empty() || layout.label.size() > 32) Fail("token label must be 1..32 bytes");
  const auto [status, output] =
      RunProgram({"softhsm2-util", "--init-token", "--free", "--label", layout.label, "--so-pin",
                  layout.soPin, "--pin", layout.userPin});
  if (status != 0) Fail("softhsm2-util --init-token failed: " + output);
  // "The token has been initialized and is reassigned to slot <n>"
  std::optional<CK_SLOT_ID> reported;
  // Takes the last "slot " in the output and skips its five characters: "reassigned to slot 1234"
  // gives 1234. When the words are missing, `reported` stays empty and the label alone decides.
  if (const std::size_t at = output.rfind("slot "); at != std::string::npos) {
    reported = std::strtoul(output.c_str() + at + 5, nullptr, 10);
  }
  {
    // The block ends this load before BuildInChild is called. On the way out through the return,
    // the objects are complete before the module is released.
    const LoadedModule module(SoftHsmModulePath());
    if (const auto token = detail::FindNewToken(module.get(), layout.label, reported)) {
      return detail::BuildOn(module.get(), *token, layout);
    }
  }
  // SoftHSM2 reads its token store only at C_Initialize, and someone else in
  // this process holds it initialised, so the new token stays invisible here.
  return detail::BuildInChild(layout, reported);
}

fs::path TokenDir::WriteFile(const std::string& name, const Bytes& bytes) const {
  const fs::path path = dir_ / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing writes out what the stream still buffers, so the check after it also catches a disk
  // that filled up at the end.
  out.close();
  if (!out) Fail("cannot write " + path.string());
  return path;
}

// ---------------------------------------------------------------- extra objects

Bytes AddObject(const std::string& tokenLabel, const ExtraObject& object,
                const std::string& userPin) {
  // The token must be visible to this process already: unlike AddToken this has no child to fall
  // back on, and TokenLabelled throws when the label is not found. Of several tokens with the
  // label, the first is used.
  const LoadedModule module(SoftHsmModulePath());
  const Session session(module.get(), TokenLabelled(module.get(), tokenLabel).slot, true);
  session.Login(userPin);
  Template t;
  Bytes spki;
  if (object.kind == ExtraObject::Kind::Certificate) {
    CertificateObject(t, object.label, object.id, object.certificate, object.isPrivate);
    t.Create(module.get(), session, "extra certificate");
    // A certificate brings no new key, so the result is empty here; only the public key branch
    // returns a SubjectPublicKeyInfo.
    return spki;
  }
  // A fresh pair is generated but only its public half is stored, which leaves a public key on the
  // token with no private key to match.
  const detail::KeyValues key = detail::MakeKey(KeyAlg::EcP256);
  PairLayout pair{object.label, object.id, object.cls, KeyAlg::EcP256};
  KeyCommon(t, pair, false, CKK_EC);
  t.Add(CKA_EC_PARAMS, key.ecParams);
  t.Add(CKA_EC_POINT, key.ecPoint);
  t.Create(module.get(), session, "extra public key");
  return key.publicKeyInfo;
}

void RemoveCertificates(const std::string& tokenLabel, const Bytes& id,
                        const std::string& userPin) {
  const LoadedModule module(SoftHsmModulePath());
  const Session session(module.get(), TokenLabelled(module.get(), tokenLabel).slot, true);
  session.Login(userPin);
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  // A search template takes pointers to non-const data, hence the copy of `id`. Both attributes
  // must match, so keys that share the id are left alone.
  Bytes wanted = id;
  CK_ATTRIBUTE query[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_ID, wanted.data(), static_cast<CK_ULONG>(wanted.size())}};
  // Handles are gathered and the search is closed before anything is destroyed, so the token's
  // contents do not change under a running search. When nothing matches, the function returns
  // without an error.
  std::vector<CK_OBJECT_HANDLE> handles;
  if (const CK_RV rv = module->C_FindObjectsInit(session.handle(), query, 2); rv != CKR_OK) {
    FailCk("C_FindObjectsInit", rv);
  }
  for (;;) {
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG n = 0;
    if (module->C_FindObjects(session.handle(), batch, 64, &n) != CKR_OK || n == 0) break;
    handles.insert(handles.end(), batch, batch + n);
  }
  module->C_FindObjectsFinal(session.handle());
  for (const CK_OBJECT_HANDLE h : handles) {
    if (const CK_RV rv = module->C_DestroyObject(session.handle(), h); rv != CKR_OK) {
      FailCk("C_DestroyObject", rv);
    }
  }
}

// ---------------------------------------------------------------- test layouts

PairLayout Pair(std::string label, Bytes id, KeyClass cls, bool withCertificate, KeyAlg alg) {
  PairLayout pair;
  pair.label = std::move(label);
  pair.id = std::move(id);
  pair.cls = cls;
  pair.withCertificate = withCertificate;
  pair.alg = alg;
  return pair;
}

// Joins the parts in the form of a Windows device path: token "t" and label "c" give \\.\t\c.
std::string ContainerName(const std::string& tokenLabel, const std::string& label) {
  return "\\\\.\\" + tokenLabel + "\\" + label;
}

// ---------------------------------------------------------------- reading back

std::vector<ObjectInfo> ReadTokenObjects(const std::string& modulePath,
                                         const std::string& tokenLabel) {
  return ReadTokenObjects(modulePath, tokenLabel, ReadOptions{});
}

std::vector<ObjectInfo> ReadTokenObjects(const std::string& modulePath,
                                         const std::string& tokenLabel,
                                         const ReadOptions& options) {
  // The objects returned own copies of their data, so they stay usable after the module is
  // released on return.
  const LoadedModule loaded(modulePath);
  return ReadTokenObjectsOf(loaded.get(), modulePath, tokenLabel, options);
}

std::vector<ObjectInfo> Certificates(const std::string& tokenLabel) {
  std::vector<ObjectInfo> certificates;
  for (ObjectInfo& object : ReadTokenObjects(SoftHsmModulePath(), tokenLabel)) {
    if (object.cls == CKO_CERTIFICATE) certificates.push_back(std::move(object));
  }
  return certificates;
}

std::vector<ObjectInfo> ReadTokenObjectsOf(void* functionList, const std::string& what,
                                           const std::string& tokenLabel,
                                           const ReadOptions& options) {
  // `functionList` must be the CK_FUNCTION_LIST of a module that is already initialised. It is
  // neither finalised nor released here; that stays with the caller.
  auto* const module = static_cast<CK_FUNCTION_LIST*>(functionList);
  const SlotToken* found = nullptr;
  // `found` points into this vector, which therefore has to live, unchanged, until the session has
  // been opened.
  const std::vector<SlotToken> tokens = PresentTokens(module);
  for (const SlotToken& t : tokens) {
    // The serial tells tokens with the same label apart; when it is empty the first token with the
    // label is taken.
    if (t.label == tokenLabel && (options.serial.empty() || t.serial == options.serial)) {
      found = &t;
      break;
    }
  }
  if (found == nullptr) Fail("no token \"" + tokenLabel + "\" in " + what);
  const Session session(module, found->slot, false);
  // Without a login the search below leaves out objects whose CKA_PRIVATE is true, so an empty
  // userPin shows what an anonymous reader would see.
  if (!options.userPin.empty()) session.Login(options.userPin);

  std::vector<CK_OBJECT_HANDLE> handles;
  // An empty search template matches every object the session may see.
  if (const CK_RV rv = module->C_FindObjectsInit(session.handle(), nullptr, 0); rv != CKR_OK) {
    FailCk("C_FindObjectsInit", rv);
  }
  for (;;) {
    // Handles arrive in batches of up to 64, and only an empty batch ends the loop: 130 objects
    // come as 64, 64 and 2, followed by 0.
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG n = 0;
    const CK_RV rv = module->C_FindObjects(session.handle(), batch, 64, &n);
    if (rv != CKR_OK) {
      // A session can run one search at a time, so it is ended before the error is thrown.
      module->C_FindObjectsFinal(session.handle());
      FailCk("C_FindObjects", rv);
    }
    if (n == 0) break;
    handles.insert(handles.end(), batch, batch + n);
  }
  module->C_FindObjectsFinal(session.handle());

  std::vector<ObjectInfo> out;
  const CK_SESSION_HANDLE s = session.handle();
  for (const CK_OBJECT_HANDLE h : handles) {
    ObjectInfo info;
    // All bits set stands for a class that is missing or of the wrong size. It equals none of the
    // classes tested below, so such an object is still listed, with neither certificate value nor
    // key usages.
    info.cls = AsUlong(Attribute(module, s, h, CKA_CLASS), ~0UL);
    // hasId keeps an object without CKA_ID apart from one whose id is empty; info.id alone would
    // look the same for both.
    if (const auto id = Attribute(module, s, h, CKA_ID)) {
      info.hasId = true;
      info.id = *id;
    }
    if (const auto label = Attribute(module, s, h, CKA_LABEL)) {
      info.label.assign(label->begin(), label->end());
    }
    if (info.cls == CKO_CERTIFICATE) {
      info.value = Attribute(module, s, h, CKA_VALUE).value_or(Bytes{});
    }
    info.isPrivate = AsTrue(Attribute(module, s, h, CKA_PRIVATE));
    if (info.cls == CKO_PRIVATE_KEY || info.cls == CKO_PUBLIC_KEY) {
      info.keyType = AsUlong(Attribute(module, s, h, CKA_KEY_TYPE), ~0UL);
      // A usage the object does not have reads as false, so both kinds of key can be asked for all
      // seven; a public key without CKA_DECRYPT simply gives decrypt = false.
      info.decrypt = AsTrue(Attribute(module, s, h, CKA_DECRYPT));
      info.unwrap = AsTrue(Attribute(module, s, h, CKA_UNWRAP));
      info.derive = AsTrue(Attribute(module, s, h, CKA_DERIVE));
      info.sign = AsTrue(Attribute(module, s, h, CKA_SIGN));
      info.encrypt = AsTrue(Attribute(module, s, h, CKA_ENCRYPT));
      info.wrap = AsTrue(Attribute(module, s, h, CKA_WRAP));
      info.verify = AsTrue(Attribute(module, s, h, CKA_VERIFY));
    }
    out.push_back(std::move(info));
  }
  // SoftHSM2's find order follows its object store, which is not stable
  // between sessions; a fixed order lets tests compare two readings.
  std::sort(out.begin(), out.end(), [](const ObjectInfo& a, const ObjectInfo& b) {
    // Compares class, then id, then label, and the value last, so two certificates that share id
    // and label are still ordered by their DER.
    return std::tie(a.cls, a.id, a.label, a.value) < std::tie(b.cls, b.id, b.label, b.value);
  });
  return out;
}

}  // namespace ordavik::testkit
