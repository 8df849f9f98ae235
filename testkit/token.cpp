/*
 * Builds SoftHSM2 tokens filled with chosen key pairs and certificates, and reads token objects
 * back in a fixed order. A TokenDir writes a SoftHSM2 configuration and points the environment at
 * it, so it has to exist before a token is added or read. AddToken then runs softhsm2-util, looks
 * for the new token through p11-kit and fills it pair by pair, or does so in a forked child when
 * this process cannot see it. OpenSSL makes the RSA and elliptic keys and signs the certificates,
 * while GOST keys are byte values wrapped in hand-built DER. Failures are thrown as
 * std::runtime_error.
 */
#include "testkit/token.h"

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

// POSIX leaves this declaration to the program. RunProgram hands it to the child, which is how
// softhsm2-util gets the SOFTHSM2_CONF that a TokenDir has set.
extern char** environ;

namespace ordavik::testkit {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// Reports the oldest error in OpenSSL's queue, usually the root cause, and drops the rest, so that
// a later failure does not show a stale message. With an empty queue only `what` is thrown.
[[noreturn]] void FailSsl(const std::string& what) {
  std::string detail;
  if (const unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    detail = std::string(": ") + buf;
  }
  ERR_clear_error();
  throw std::runtime_error(what + detail);
}

// The code is printed in hex as the PKCS#11 headers list it: a wrong PIN, 160, reads "C_Login
// failed with CKR 0xa0".
[[noreturn]] void FailCk(const std::string& what, CK_RV rv) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", rv);
  throw std::runtime_error(what + " failed with CKR " + buf);
}

// These deleters let the unique_ptr aliases below free OpenSSL objects when one of the Fail
// functions throws halfway through a job.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// ---------------------------------------------------------------- OpenSSL

Pkey Generate(KeyAlg alg) {
  EVP_PKEY* key = nullptr;
  switch (alg) {
    case KeyAlg::Rsa1024:
      // The bit count is a variadic argument that OpenSSL reads as size_t, so the cast is needed:
      // a plain int may have the wrong width.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
      break;
    case KeyAlg::Rsa2048:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
    case KeyAlg::EcP256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyAlg::Ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyAlg::Gost2001:
    case KeyAlg::Gost2012_256:
    case KeyAlg::Gost2012_256Tc26:
    case KeyAlg::Gost2012_512:
      // The GOST kinds are listed instead of a default, so that a compiler can warn when a new
      // KeyAlg has no case here. Callers ask IsGost first and take the MakeGost path for these.
      Fail("OpenSSL makes no GOST keys here; the kit makes their values itself");
  }
  if (key == nullptr) FailSsl("key generation");
  return Pkey(key);
}

// Encodes in two passes: a null output only measures, then the second call writes. That call moves
// `p` past the end of the data, which is why it gets a separate pointer.
Bytes SpkiOf(EVP_PKEY* key) {
  const int len = i2d_PUBKEY(key, nullptr);
  if (len <= 0) FailSsl("i2d_PUBKEY");
  Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_PUBKEY(key, &p);
  return out;
}

// A number as big-endian bytes without leading zeros: 65537 gives 01 00 01. OpenSSL allocates the
// BIGNUM because `raw` starts as null, and `bn` takes it over at once so that it is freed on every
// way out.
Bytes BnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) FailSsl(std::string("key parameter ") + name);
  Bn bn(raw);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

// Unlike BnParam this keeps leading zero bytes, which matters for encoded points and Ed25519 keys,
// whose length is fixed. The first call asks for the length, the second fills the buffer and
// reports what it wrote.
Bytes OctetParam(EVP_PKEY* key, const char* name) {
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, name, nullptr, 0, &len) != 1) {
    FailSsl(std::string("key parameter ") + name);
  }
  Bytes out(len);
  if (EVP_PKEY_get_octet_string_param(key, name, out.data(), out.size(), &len) != 1) {
    FailSsl(std::string("key parameter ") + name);
  }
  out.resize(len);
  return out;
}

// DER OCTET STRING around `content` (short contents only: EC points).
Bytes DerOctetString(const Bytes& content) {
  // Tag 04, the length, then the content: a 65-byte point becomes 04 41 followed by the point, 67
  // bytes in all.
  Bytes out{0x04};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else if (content.size() < 0x100) {
    // From 128 bytes on, the length no longer fits the short form; 81 announces one length byte.
    // 200 bytes of content start with 04 81 C8.
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    Fail("EC point too long");
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// ---------------------------------------------------------------- GOST

bool IsGost(KeyAlg alg) {
  // Decides which path a pair takes: MakeGost and ImportGostPair for these kinds, Generate and
  // ImportPair for the others. A new GOST kind has to be added here as well as in the switches of
  // Generate and MakeGost.
  return alg == KeyAlg::Gost2001 || alg == KeyAlg::Gost2012_256 ||
         alg == KeyAlg::Gost2012_256Tc26 || alg == KeyAlg::Gost2012_512;
}

// A DER element with a short or two-byte long length (all GOST keys fit).
Bytes Tlv(std::uint8_t tag, const Bytes& content) {
  // One length byte holds at most 255, so the content has to stay below 256 bytes. A caller that
  // passes a longer gostValue in a layout has to keep to this too.
  Bytes out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// DER OIDs, written out.
const Bytes kOid2001 = {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x13};  // 1.2.643.2.2.19
// Like its neighbours this is a whole DER element, tag and length included, so it can go unchanged
// into the SEQUENCE of a public key. The parameter and digest constants also serve as key
// attributes just as they are.
const Bytes kOid2012_256 = {0x06, 0x08, 0x2A, 0x85, 0x03,
                            0x07, 0x01, 0x01, 0x01, 0x01};  // 1.2.643.7.1.1.1.1
const Bytes kOid2012_512 = {0x06, 0x08, 0x2A, 0x85, 0x03,
                            0x07, 0x01, 0x01, 0x01, 0x02};  // 1.2.643.7.1.1.1.2
const Bytes kDigest94 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};  // 1.2.643.2.2.30.1
const Bytes kDigest2012_256 = {0x06, 0x08, 0x2A, 0x85, 0x03,
                               0x07, 0x01, 0x01, 0x02, 0x02};  // 1.2.643.7.1.1.2.2
const Bytes kDigest2012_512 = {0x06, 0x08, 0x2A, 0x85, 0x03,
                               0x07, 0x01, 0x01, 0x02, 0x03};  // 1.2.643.7.1.1.2.3
const Bytes kCryptoProA = {0x06, 0x07, 0x2A, 0x85, 0x03,
                           0x02, 0x02, 0x23, 0x01};  // 1.2.643.2.2.35.1
const Bytes kTc26_256A = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07,
                          0x01, 0x02, 0x01, 0x01, 0x01};  // 1.2.643.7.1.2.1.1.1
const Bytes kTc26_512A = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07,
                          0x01, 0x02, 0x01, 0x02, 0x01};  // 1.2.643.7.1.2.1.2.1

// A GOST public key as the kit stores it and as its certificate carries it.
struct GostParts {
  Bytes value;     // CKA_VALUE of the public key
  Bytes paramSet;  // CKA_GOSTR3410_PARAMS
  Bytes digest;    // CKA_GOSTR3411_PARAMS
  Bytes spki;      // the SubjectPublicKeyInfo a certificate for it holds
};

// Turns a layout into the public half of a GOST key. The value is the layout's own or random
// bytes; no curve arithmetic is done, so the result serves for storing, finding and comparing
// keys, not for checking signatures.
GostParts MakeGost(const PairLayout& pair) {
  GostParts g;
  const bool big = pair.alg == KeyAlg::Gost2012_512;
  g.value = pair.gostValue;
  if (g.value.empty()) {
    // A public key is two coordinates, each as long as the curve's size: 2 x 32 bytes for the
    // 256-bit kinds, 2 x 64 for the 512-bit one.
    g.value.resize(big ? 128 : 64);
    if (RAND_bytes(g.value.data(), static_cast<int>(g.value.size())) != 1) FailSsl("RAND_bytes");
  }
  const Bytes* algorithm = &kOid2012_256;
  // Says whether the digest identifier is written into the certificate's key parameters. It does
  // not affect g.digest, which is set for every kind because ImportGostPair stores it on the token
  // either way.
  bool digestInKey = true;
  switch (pair.alg) {
    case KeyAlg::Gost2001:
      algorithm = &kOid2001;
      g.paramSet = kCryptoProA;
      g.digest = kDigest94;
      break;
    case KeyAlg::Gost2012_256:
      g.paramSet = kCryptoProA;
      g.digest = kDigest2012_256;
      break;
    case KeyAlg::Gost2012_256Tc26:
      g.paramSet = kTc26_256A;
      g.digest = kDigest2012_256;
      digestInKey = false;
      break;
    case KeyAlg::Gost2012_512:
      algorithm = &kOid2012_512;
      g.paramSet = kTc26_512A;
      g.digest = kDigest2012_512;
      digestInKey = false;
      break;
    default:
      Fail("not a GOST kind");
  }
  // An override replaces only the parameter set; the algorithm and digest chosen above stay. The
  // choice about the digest has to be made again, since it depends on the family the new set
  // belongs to.
  if (!pair.gostParamSet.empty()) {
    g.paramSet = pair.gostParamSet;
    // The TC26 sets (1.2.643.7.1.2.1...) leave the digest out, the CryptoPro
    // ones (1.2.643.2.2...) name it: DER 06 len 2A 85 03 then 02 or 07.
    const bool cryptoPro = g.paramSet.size() > 5 && g.paramSet[5] == 0x02;
    // For the 256-bit kinds byte 5 decides: 06 07 2A 85 03 02 is a CryptoPro set and keeps the
    // digest, 06 09 2A 85 03 07 leaves it out. Gost2001 names its digest whatever the set is, and
    // Gost2012_512 never does here.
    digestInKey =
        pair.alg == KeyAlg::Gost2001 ||
        ((pair.alg == KeyAlg::Gost2012_256 || pair.alg == KeyAlg::Gost2012_256Tc26) && cryptoPro);
  }
  const Bytes params = Tlv(0x30, digestInKey ? Concat({g.paramSet, g.digest}) : g.paramSet);
  // The leading 00 is the BIT STRING's count of unused bits. Inside it the key value has an OCTET
  // STRING wrapper of its own.
  const Bytes bits = Concat({Bytes{0x00}, Tlv(0x04, g.value)});
  // For a 512-bit key with the default set, the algorithm SEQUENCE takes 25 bytes and the BIT
  // STRING 135. The outer SEQUENCE thus holds 160 bytes and starts 30 81 A0, still within what Tlv
  // can write.
  g.spki = Tlv(0x30, Concat({Tlv(0x30, Concat({*algorithm, params})), Tlv(0x03, bits)}));
  return g;
}

// The measure-then-write scheme of SpkiOf for any OpenSSL type: the i2d function passed in has to
// match the object's type, as with i2d_X509 for an X509.
template <typename T, typename I2d>
Bytes Der(const T* object, I2d i2d) {
  const int len = i2d(object, nullptr);
  if (len <= 0) FailSsl("DER encoding");
  Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d(object, &p);
  return out;
}

// Made at the first call and kept for the life of the process, so certificates issued in one
// process share an issuer key. The static keeps ownership, so callers must not free the pointer. A
// forked child that is the first to call this makes a key of its own.
EVP_PKEY* CaKey() {
  static const Pkey key = Generate(KeyAlg::EcP256);
  return key.get();
}

// Puts the key of `publicKeyInfo` into `cert` as it stands, without OpenSSL
// having to understand the algorithm.
void SetSubjectKey(X509* cert, const Bytes& publicKeyInfo) {
  const unsigned char* p = publicKeyInfo.data();
  std::unique_ptr<X509_PUBKEY, decltype(&X509_PUBKEY_free)> given(
      d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(publicKeyInfo.size())), X509_PUBKEY_free);
  if (given == nullptr) FailSsl("reading the public key for a certificate");
  // The pointers fetched here belong to `given` and die with it, while X509_PUBKEY_set0_param
  // takes ownership of what it is handed. Each part is therefore copied before it goes into the
  // certificate.
  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* bits = nullptr;
  int bitsLen = 0;
  X509_ALGOR* identifier = nullptr;
  if (X509_PUBKEY_get0_param(&algorithm, &bits, &bitsLen, &identifier, given.get()) != 1) {
    FailSsl("X509_PUBKEY_get0_param");
  }
  const ASN1_OBJECT* oid = nullptr;
  int paramType = V_ASN1_UNDEF;
  const void* param = nullptr;
  X509_ALGOR_get0(&oid, &paramType, &param, identifier);
  void* paramCopy = nullptr;
  // The kind of parameter decides how it is copied. A named curve is an object identifier, a GOST
  // SEQUENCE is held as an ASN1_STRING, and RSA's NULL or Ed25519's missing parameter has nothing
  // to copy, so paramCopy stays null.
  if (paramType == V_ASN1_OBJECT) {
    paramCopy = OBJ_dup(static_cast<const ASN1_OBJECT*>(param));
  } else if (paramType != V_ASN1_UNDEF && paramType != V_ASN1_NULL) {
    paramCopy = ASN1_STRING_dup(static_cast<const ASN1_STRING*>(param));
  }
  // The certificate will free this buffer with OpenSSL's own function, so it has to come from
  // OpenSSL's allocator and not from new or a vector.
  auto* bitsCopy = static_cast<unsigned char*>(OPENSSL_memdup(bits, static_cast<size_t>(bitsLen)));
  if (X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert), OBJ_dup(algorithm), paramType, paramCopy,
                             bitsCopy, bitsLen) != 1) {
    FailSsl("X509_PUBKEY_set0_param");
  }
}

// Issues a certificate for any public key, including GOST keys, because the subject key is only
// carried along. The signature comes from the P-256 key of CaKey, whatever the subject's algorithm
// is.
Cert MakeCertificate(const Bytes& publicKeyInfo, const SubjectName& subjectName) {
  Cert cert(X509_new());
  if (cert == nullptr) FailSsl("X509_new");
  SetSubjectKey(cert.get(), publicKeyInfo);
  std::uint8_t serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) FailSsl("RAND_bytes");
  // Clearing the top bit keeps the DER INTEGER free of a padding zero, and setting the low bit
  // keeps the first byte from being zero. 80 becomes 01 and FE becomes 7F, so the encoded serial
  // has exactly 16 content bytes.
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7f) | 0x01);  // positive, full length
  Bn serialBn(BN_bin2bn(serial, sizeof serial, nullptr));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME* issuer = X509_get_issuer_name(cert.get());
  for (const auto& [field, value] : subjectName) {
    const auto* text = reinterpret_cast<const unsigned char*>(value.c_str());
    // An empty value is below every field's minimum size, which OpenSSL
    // enforces only for the text it converts itself.
    const int type = value.empty() ? V_ASN1_UTF8STRING : MBSTRING_UTF8;
    // The -1 appends and the 0 starts a new name component, so fields appear in the order given
    // and a repeated field gives a second entry instead of replacing the first.
    if (X509_NAME_add_entry_by_txt(subject, field.c_str(), type, text,
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      FailSsl("subject field " + field);
    }
  }
  const auto* caCn = reinterpret_cast<const unsigned char*>("Ordavik Test CA");
  // The calls run left to right and stop at the first failure. X509_sign has to stay last, because
  // the signature covers the version, serial, issuer and dates set before it. The certificate is
  // valid from now for 365 days.
  if (serialBn == nullptr || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(serialBn.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, caCn, -1, -1, 0) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) == nullptr ||
      X509_sign(cert.get(), CaKey(), EVP_sha256()) <= 0) {
    FailSsl("building a certificate");
  }
  return cert;
}

// ---------------------------------------------------------------- PKCS#11

// One p11-kit load of a module, managed, initialised for its lifetime.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& path) {
    fn_ = p11_kit_module_load(path.c_str(), 0);
    if (fn_ == nullptr) {
      const char* msg = p11_kit_message();
      Fail("p11-kit could not load " + path + (msg != nullptr ? std::string(": ") + msg : ""));
    }
    // p11-kit shares one initialisation among its users in a process, so this does not restart a
    // module that somebody else already holds. AddToken has to allow for that when it looks for a
    // token just made.
    if (const CK_RV rv = p11_kit_module_initialize(fn_); rv != CKR_OK) {
      // A constructor that throws gets no destructor call, so the load has to be given back here
      // by hand.
      p11_kit_module_release(fn_);
      FailCk("initialising " + path, rv);
    }
  }
  ~LoadedModule() {
    p11_kit_module_finalize(fn_);
    p11_kit_module_release(fn_);
  }
  // A copy would finalise and release the same load twice.
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  CK_FUNCTION_LIST* operator->() const { return fn_; }
  CK_FUNCTION_LIST* get() const { return fn_; }

 private:
  CK_FUNCTION_LIST* fn_ = nullptr;
};

// An open session, closed when it leaves scope. It only borrows the module, so declare it after
// the LoadedModule: locals are destroyed in reverse order, and closing needs the module still
// initialised.
class Session {
 public:
  Session(CK_FUNCTION_LIST* module, CK_SLOT_ID slot, bool readWrite) : module_(module) {
    // PKCS#11 requires the serial flag on every session. Creating or destroying token objects also
    // needs a read-write session, while ReadTokenObjectsOf asks for a read-only one.
    CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
    if (const CK_RV rv = module_->C_OpenSession(slot, flags, nullptr, nullptr, &handle_);
        rv != CKR_OK) {
      FailCk("C_OpenSession", rv);
    }
  }
  ~Session() { module_->C_CloseSession(handle_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Login state belongs to the token for the whole application and not to one session, so another
  // session may have logged in already; that counts as success. The copy is there because C_Login
  // takes a non-const pointer.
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

// PKCS#11 text fields have a fixed width, are padded with blanks and carry no terminator: "abc" in
// the 32-byte label field comes with 29 blanks, which are cut here. A field of blanks alone gives
// an empty string.
std::string Trimmed(const unsigned char* text, std::size_t size) {
  std::string s(reinterpret_cast<const char*>(text), size);
  const std::size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

struct SlotToken {
  CK_SLOT_ID slot = 0;
  std::string label;
  std::string serial;
};

// Lists initialised tokens only. The first C_GetSlotList call asks for the count, the second fills
// the list and may report fewer slots, hence the resize afterwards.
std::vector<SlotToken> PresentTokens(CK_FUNCTION_LIST* module) {
  CK_ULONG count = 0;
  if (const CK_RV rv = module->C_GetSlotList(CK_TRUE, nullptr, &count); rv != CKR_OK) {
    FailCk("C_GetSlotList", rv);
  }
  std::vector<CK_SLOT_ID> slots(count);
  if (const CK_RV rv = module->C_GetSlotList(CK_TRUE, slots.data(), &count); rv != CKR_OK) {
    FailCk("C_GetSlotList", rv);
  }
  slots.resize(count);
  std::vector<SlotToken> out;
  for (const CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    // A slot whose token cannot be read is passed over, so one bad slot does not hide the others.
    if (module->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
    // SoftHSM2 keeps an uninitialised token in a spare slot, the one that --init-token --free
    // takes; it has no label or serial worth listing.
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
  // Stored in the machine's own width and byte order, as the PKCS#11 C interface expects. AsUlong
  // is the way back.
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
    Bytes& v = values_.back();
    // An empty value is sent as a null pointer with length 0, so the result does not depend on
    // what data() returns for an empty buffer.
    attrs_.push_back({type, v.empty() ? nullptr : v.data(), v.size()});
  }
  // Makes one object from the attributes gathered so far; `what` only names it in the error text.
  // For objects meant to stay on the token, the session has to be read-write.
  CK_OBJECT_HANDLE Create(CK_FUNCTION_LIST* module, const Session& session, const char* what) {
    CK_OBJECT_HANDLE handle = 0;
    const CK_RV rv =
        module->C_CreateObject(session.handle(), attrs_.data(), attrs_.size(), &handle);
    if (rv != CKR_OK) FailCk(std::string("creating the ") + what, rv);
    return handle;
  }

 private:
  // attrs_ points into these values. A deque leaves its elements in place when it grows at the
  // end, so earlier pointers stay good. Pass a Template by reference: a copy's attrs_ would still
  // point into the original.
  std::deque<Bytes> values_;
  std::vector<CK_ATTRIBUTE> attrs_;
};

std::optional<Bytes> Attribute(CK_FUNCTION_LIST* module, CK_SESSION_HANDLE session,
                               CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE attr{type, nullptr, 0};
  // With a null buffer this call only asks for the length. An attribute that is missing or
  // withheld gives nullopt, while one that is present but empty gives empty Bytes;
  // ReadTokenObjectsOf needs the difference for hasId.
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

CK_ULONG AsUlong(const std::optional<Bytes>& b, CK_ULONG fallback) {
  // A value of the wrong size is treated like a missing one, so memcpy below never reads past the
  // end of the buffer.
  if (!b || b->size() != sizeof(CK_ULONG)) return fallback;
  CK_ULONG v = 0;
  std::memcpy(&v, b->data(), sizeof v);
  return v;
}

// A missing flag counts as false, so a caller cannot tell "not set" from "set to false".
bool AsTrue(const std::optional<Bytes>& b) { return b && b->size() == 1 && (*b)[0] != 0; }

const Bytes kP256Params = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const Bytes kEd25519Params = {0x06, 0x03, 0x2b, 0x65, 0x70};  // OID 1.3.101.112

// The common attributes of the two key objects and the usage flags of the class.
void KeyCommon(Template& t, const PairLayout& pair, bool isPrivate, CK_KEY_TYPE keyType) {
  t.Ulong(CKA_CLASS, isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY);
  t.Ulong(CKA_KEY_TYPE, keyType);
  t.Bool(CKA_TOKEN, true);
  // An object marked CKA_PRIVATE is found only after login. privateVisible lifts that for the
  // private key, so a reader without a PIN can list it.
  t.Bool(CKA_PRIVATE, isPrivate && !pair.privateVisible);
  if (isPrivate) t.Bool(CKA_SENSITIVE, true);
  t.Text(CKA_LABEL, pair.label);
  if (!pair.id.empty()) t.Add(CKA_ID, pair.id);
  const bool rsa = keyType == CKK_RSA;
  // RSA exchange keys decrypt and unwrap, the other kinds derive a shared secret. CKA_SIGN and
  // CKA_VERIFY are not sent in this branch, so their values are left to the token's defaults.
  if (pair.cls == KeyClass::Exchange) {
    if (rsa) {
      t.Bool(isPrivate ? CKA_DECRYPT : CKA_ENCRYPT, true);
      t.Bool(isPrivate ? CKA_UNWRAP : CKA_WRAP, true);
    } else {
      t.Bool(CKA_DERIVE, true);
    }
  } else {
    // The exchange uses are refused explicitly, so that a token's default of true cannot make a
    // signature key look like an exchange key.
    t.Bool(isPrivate ? CKA_SIGN : CKA_VERIFY, true);
    t.Bool(isPrivate ? CKA_DECRYPT : CKA_ENCRYPT, false);
    t.Bool(isPrivate ? CKA_UNWRAP : CKA_WRAP, false);
    t.Bool(CKA_DERIVE, false);
  }
}

void ImportPair(CK_FUNCTION_LIST* module, const Session& session, const PairLayout& pair,
                EVP_PKEY* key) {
  // Both templates are filled before anything is created, so a failure while reading the OpenSSL
  // key leaves no half-made pair behind. The public template is simply dropped when the layout
  // wants no public object.
  Template priv;
  Template pub;
  switch (pair.alg) {
    case KeyAlg::Rsa1024:
    case KeyAlg::Rsa2048: {
      KeyCommon(priv, pair, true, CKK_RSA);
      KeyCommon(pub, pair, false, CKK_RSA);
      const Bytes n = BnParam(key, OSSL_PKEY_PARAM_RSA_N);
      const Bytes e = BnParam(key, OSSL_PKEY_PARAM_RSA_E);
      priv.Add(CKA_MODULUS, n);
      priv.Add(CKA_PUBLIC_EXPONENT, e);
      // These are the private exponent, the two primes and the values derived from them for faster
      // RSA arithmetic. They go to the private object only; the modulus and public exponent are on
      // both.
      priv.Add(CKA_PRIVATE_EXPONENT, BnParam(key, OSSL_PKEY_PARAM_RSA_D));
      priv.Add(CKA_PRIME_1, BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
      priv.Add(CKA_PRIME_2, BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
      priv.Add(CKA_EXPONENT_1, BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1));
      priv.Add(CKA_EXPONENT_2, BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2));
      priv.Add(CKA_COEFFICIENT, BnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
      pub.Add(CKA_MODULUS, n);
      pub.Add(CKA_PUBLIC_EXPONENT, e);
      break;
    }
    case KeyAlg::EcP256: {
      KeyCommon(priv, pair, true, CKK_EC);
      KeyCommon(pub, pair, false, CKK_EC);
      priv.Add(CKA_EC_PARAMS, kP256Params);
      priv.Add(CKA_VALUE, BnParam(key, OSSL_PKEY_PARAM_PRIV_KEY));
      pub.Add(CKA_EC_PARAMS, kP256Params);
      // PKCS#11 wants the point inside a DER OCTET STRING, while OpenSSL gives the bare bytes.
      pub.Add(CKA_EC_POINT, DerOctetString(OctetParam(key, OSSL_PKEY_PARAM_PUB_KEY)));
      break;
    }
    case KeyAlg::Ed25519: {
      KeyCommon(priv, pair, true, CKK_EC_EDWARDS);
      KeyCommon(pub, pair, false, CKK_EC_EDWARDS);
      priv.Add(CKA_EC_PARAMS, kEd25519Params);
      // OpenSSL exposes an Ed25519 private key as an octet string and not as a number, so BnParam
      // does not fit here.
      priv.Add(CKA_VALUE, OctetParam(key, OSSL_PKEY_PARAM_PRIV_KEY));
      pub.Add(CKA_EC_PARAMS, kEd25519Params);
      pub.Add(CKA_EC_POINT, DerOctetString(OctetParam(key, OSSL_PKEY_PARAM_PUB_KEY)));
      break;
    }
    default:
      Fail("GOST pairs are imported by ImportGostPair");
  }
  priv.Create(module, session, "private key");
  if (pair.publicObject) pub.Create(module, session, "public key");
}

void ImportGostPair(CK_FUNCTION_LIST* module, const Session& session, const PairLayout& pair,
                    const GostParts& gost) {
  Template priv;
  Template pub;
  KeyCommon(priv, pair, true, CKK_GOSTR3410);
  KeyCommon(pub, pair, false, CKK_GOSTR3410);
  // The secret is random and is not computed from gost.value, so the two halves are tied by label,
  // ID and parameters only. Its length is half that of the public value: 32 or 64 bytes.
  Bytes secret(pair.alg == KeyAlg::Gost2012_512 ? 64 : 32);
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) FailSsl("RAND_bytes");
  // Both halves get the parameter set and the digest, even for the kinds whose certificates leave
  // the digest out.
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
  // The certificate is decoded so that subject, issuer and serial come from the same bytes as
  // CKA_VALUE and cannot disagree with it. Bytes that do not decode are refused before any
  // attribute is added.
  const unsigned char* p = der.data();
  const Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) Fail("a certificate for the token does not decode");
  t.Ulong(CKA_CLASS, CKO_CERTIFICATE);
  t.Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
  t.Bool(CKA_TOKEN, true);
  t.Bool(CKA_PRIVATE, isPrivate);
  t.Text(CKA_LABEL, label);
  if (!id.empty()) t.Add(CKA_ID, id);
  t.Add(CKA_SUBJECT, Der(X509_get_subject_name(cert.get()), i2d_X509_NAME));
  t.Add(CKA_ISSUER, Der(X509_get_issuer_name(cert.get()), i2d_X509_NAME));
  // PKCS#11 wants the whole DER INTEGER and not the bare number: for a serial from MakeCertificate
  // that is 02 10 followed by its 16 bytes.
  t.Add(CKA_SERIAL_NUMBER, Der(X509_get_serialNumber(cert.get()), i2d_ASN1_INTEGER));
  t.Add(CKA_VALUE, der);
}

Bytes ImportCertificate(CK_FUNCTION_LIST* module, const Session& session, const PairLayout& pair,
                        const Bytes& publicKeyInfo) {
  // The temporary certificate lives until the end of this statement, long enough for Der to read
  // it. With an empty label the subject becomes "test", while the object's CKA_LABEL stays empty.
  const Bytes der =
      Der(MakeCertificate(publicKeyInfo, {{"CN", pair.label.empty() ? "test" : pair.label}}).get(),
          i2d_X509);
  Template t;
  CertificateObject(t, pair.label, pair.id, der, false);
  t.Create(module, session, "certificate");
  return der;
}

// ---------------------------------------------------------------- processes

}  // namespace

// Runs a program found through PATH and returns its exit status with stdout and stderr mixed in
// one string. `argv` needs at least the program name. The status is -1 when the program did not
// exit normally, for instance when a signal ended it.
std::pair<int, std::string> RunProgram(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) Fail("pipe: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number and need not set errno, so the message below is built
  // from `err`.
  const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // As long as this process holds a write end open, the read loop below never sees the end of the
  // output.
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    Fail("cannot start " + argv[0] + ": " + std::strerror(err));
  }
  std::string output;
  char buf[4096];
  for (;;) {
    // The output is drained before waitpid. In the other order a program that fills the pipe would
    // block on its write while this process waits for it to end.
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

namespace {

// The token softhsm2-util just initialised: the reported slot when there is
// one (an older token may carry the same label), else the last with the label.
std::optional<SlotToken> FindNewToken(CK_FUNCTION_LIST* module, const std::string& label,
                                      std::optional<CK_SLOT_ID> reported) {
  // With tokens of the same label in slots 3 and 7 and a reported slot of 7, slot 7 is taken. If
  // the reported slot is not in the list the result is empty, even when an older token has the
  // label, and AddToken turns to the child process.
  std::optional<SlotToken> found;
  for (const SlotToken& t : PresentTokens(module)) {
    if (t.label != label) continue;
    if (!reported || t.slot == *reported) found = t;
  }
  return found;
}

// Fills the token in one logged-in session. publicKeyInfo and storedCertificate gain one entry per
// pair, in layout order, so index i means the same pair in all three lists.
BuiltToken BuildOn(CK_FUNCTION_LIST* module, const SlotToken& token, const TokenLayout& layout) {
  BuiltToken built;
  built.label = layout.label;
  built.serial = token.serial;
  const Session session(module, token.slot, true);
  session.Login(layout.userPin);
  for (const PairLayout& pair : layout.pairs) {
    if (IsGost(pair.alg)) {
      const GostParts gost = MakeGost(pair);
      built.publicKeyInfo.push_back(gost.spki);
      ImportGostPair(module, session, pair, gost);
    } else {
      const Pkey key = Generate(pair.alg);
      built.publicKeyInfo.push_back(SpkiOf(key.get()));
      ImportPair(module, session, pair, key.get());
    }
    // A pair without a certificate still gets an empty entry, which keeps the indexes in step.
    // BuildInChild also counts on it when it writes two blobs per pair.
    built.storedCertificate.push_back(
        pair.withCertificate ? ImportCertificate(module, session, pair, built.publicKeyInfo.back())
                             : Bytes{});
  }
  return built;
}

// Writes an 8-byte length and then the data: a 3-byte serial takes 11 bytes. The machine's own
// byte order is enough, because reader and writer are the same program on both sides of a fork.
void PutBlob(std::string& out, const void* data, std::size_t size) {
  const std::uint64_t n = size;
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(static_cast<const char*>(data), size);
}

Bytes GetBlob(const std::string& in, std::size_t& at) {
  std::uint64_t n = 0;
  if (in.size() - at < sizeof n) Fail("truncated answer from the token builder");
  std::memcpy(&n, in.data() + at, sizeof n);
  at += sizeof n;
  // Comparing with what is left avoids computing at + n, which could wrap for a damaged length.
  // `at` moves only after each check, so it never passes in.size() and the subtraction stays
  // valid.
  if (in.size() - at < n) Fail("truncated answer from the token builder");
  Bytes out(in.begin() + static_cast<std::ptrdiff_t>(at),
            in.begin() + static_cast<std::ptrdiff_t>(at + n));
  at += n;
  return out;
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // A pipe may accept only part of the data, so writing goes on from `done`. An interrupted call
    // is repeated; any other failure returns false, which the child turns into exit code 2.
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the other side closes its end. A read error ends the loop just like the end of data,
// so the caller has to judge whether the answer is complete.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

// Builds the token in a forked child, whose copy of SoftHSM2 can be finalised
// and initialised afresh (and so sees the new token) without disturbing this
// process's. The child answers with length-prefixed blobs: status byte, then
// the serial and each pair's public key and certificate, or an error text.
BuiltToken BuildInChild(const TokenLayout& layout, std::optional<CK_SLOT_ID> reported) {
  // RTLD_NOLOAD gives a handle only if the library is already in this process. That is the
  // expected case: another holder of the module is the reason the new token was not seen.
  void* handle = dlopen(SoftHsmModulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    Fail("the new token \"" + layout.label + "\" is not visible to SoftHSM2 in this process");
  }
  CK_FUNCTION_LIST* fn = nullptr;
  // The function list is taken straight from the library, because the child has to finalise the
  // module itself and not merely drop one of p11-kit's shared uses.
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  if (getList == nullptr || getList(&fn) != CKR_OK || fn == nullptr) {
    dlclose(handle);
    Fail("SoftHSM2 has no function list");
  }
  int fds[2];
  if (pipe(fds) != 0) {
    dlclose(handle);
    Fail("pipe: " + std::string(std::strerror(errno)));
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string answer;
    int code = 0;
    try {
      // The child inherits the module in its initialised state. Only a real finalise and
      // initialise makes SoftHSM2 read the token store again; without them the new token would
      // stay unseen here too.
      fn->C_Finalize(nullptr);
      CK_C_INITIALIZE_ARGS args{};
      args.flags = CKF_OS_LOCKING_OK;
      if (const CK_RV rv = fn->C_Initialize(&args); rv != CKR_OK) FailCk("C_Initialize", rv);
      const auto token = FindNewToken(fn, layout.label, reported);
      if (!token) Fail("the new token \"" + layout.label + "\" is not visible to SoftHSM2");
      const BuiltToken built = BuildOn(fn, *token, layout);
      answer.push_back('\1');
      PutBlob(answer, built.serial.data(), built.serial.size());
      for (std::size_t i = 0; i < built.publicKeyInfo.size(); ++i) {
        PutBlob(answer, built.publicKeyInfo[i].data(), built.publicKeyInfo[i].size());
        PutBlob(answer, built.storedCertificate[i].data(), built.storedCertificate[i].size());
      }
    } catch (const std::exception& e) {
      // The explicit length is needed, since "\0" alone would make an empty string. Assigning also
      // throws away blobs already gathered, so a failed answer holds just the zero byte and the
      // error text.
      answer = std::string("\0", 1) + e.what();
      code = 1;
    }
    // _exit: the child must run none of the parent's exit handlers.
    _exit(WriteAll(fds[1], answer) ? code : 2);
  }
  // The parent gives up its write end, so that ReadAll ends when the child exits.
  close(fds[1]);
  dlclose(handle);
  if (pid < 0) {
    close(fds[0]);
    Fail("fork: " + std::string(std::strerror(errno)));
  }
  // Reads before it waits, for the same reason as RunProgram: a long answer could fill the pipe
  // and leave both processes waiting for each other.
  const std::string answer = ReadAll(fds[0]);
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Success needs both the status byte 1 and exit code 0. A child that died or could not write
  // everything is caught by the exit status, even if its answer begins well.
  if (answer.empty() || answer[0] != '\1' || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("building token \"" + layout.label + "\" in a child process failed: " +
         (answer.empty() ? std::string("no answer") : answer.substr(1)));
  }
  BuiltToken built;
  built.label = layout.label;
  std::size_t at = 1;
  const Bytes serial = GetBlob(answer, at);
  built.serial.assign(serial.begin(), serial.end());
  // The answer carries no pair count, so the number comes from the layout. The order of reads has
  // to match the child's writes: serial, then public key and certificate for each pair.
  for (std::size_t i = 0; i < layout.pairs.size(); ++i) {
    built.publicKeyInfo.push_back(GetBlob(answer, at));
    built.storedCertificate.push_back(GetBlob(answer, at));
  }
  return built;
}

}  // namespace

// ---------------------------------------------------------------- TokenDir

std::string SoftHsmModulePath() {
  // The first path that exists wins, so a packaged module is preferred to one under /usr/local.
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
  // An empty TMPDIR counts as not set, as it names no place.
  if (tmp != nullptr && *tmp != '\0') {
    base = tmp;
  } else if (access("/dev/shm", W_OK | X_OK) == 0) {
    base = "/dev/shm";
  }
  // mkdtemp replaces the six X characters in the string itself, which is why `pattern` is not
  // const and afterwards holds the real directory name.
  std::string pattern = base + "/ordavik-tokens-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    Fail("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  dir_ = pattern;
  // The destructor does not run when a constructor throws, so the new directory is removed here.
  // The error code form of remove_all keeps a clean-up problem from replacing the original
  // exception.
  try {
    Prepare();
  } catch (...) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
}

TokenDir::TokenDir(const fs::path& folder, Module module)
    : dir_(fs::absolute(folder)), module_(module), keep_(true) {
  // A folder named by the caller is kept at destruction because keep_ is set. What it already
  // holds is not cleared, though Prepare writes softhsm2.conf anew. The path was made absolute so
  // that the configuration still holds after a change of working directory.
  fs::create_directories(dir_);
  Prepare();
}

void TokenDir::Prepare() {
  fs::create_directories(dir_ / "tokens");
  {
    std::ofstream conf(confPath());
    conf << "directories.tokendir = " << (dir_ / "tokens").string() << "\n"
         << "objectstore.backend = file\n"
         << "log.level = ERROR\n";
    if (!conf) Fail("cannot write " + confPath().string());
  }
  // Looked up before any setting is made, so a missing SoftHSM2 throws with the environment
  // untouched.
  const std::string softhsm = SoftHsmModulePath();
  conf_.emplace("SOFTHSM2_CONF", confPath().string());
  // Both modes register under the name softhsm2, so code under test sees no difference in the
  // name. In fault mode that name leads to the fault module, and the real library's path goes into
  // a second variable.
  if (module_ == Module::FaultModule) {
    modules_.emplace("ORDAVIK_PKCS11_MODULES", "softhsm2=" + FaultModulePath());
    target_.emplace("ORDAVIK_FAULT_TARGET", softhsm);
  } else {
    modules_.emplace("ORDAVIK_PKCS11_MODULES", "softhsm2=" + softhsm);
  }
}

TokenDir::~TokenDir() {
  // The settings are undone in the reverse of the order in Prepare, and before the folder is
  // removed, so that none of them points to a directory that is gone.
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

// Makes `count` P-256 exchange pairs with distinct names and two-byte big-endian IDs: number 300
// is "container 1300" with ID 01 2C. The IDs repeat from 65536 pairs on.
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
  // 32 bytes is the width of the PKCS#11 label field. The limit is in bytes, so a label in UTF-8
  // may hold fewer characters.
  if (layout.label.empty() || layout.label.size() > 32) Fail("token label must be 1..32 bytes");
  const auto [status, output] =
      RunProgram({"softhsm2-util", "--init-token", "--free", "--label", layout.label, "--so-pin",
                  layout.soPin, "--pin", layout.userPin});
  if (status != 0) Fail("softhsm2-util --init-token failed: " + output);
  // "The token has been initialized and is reassigned to slot <n>"
  std::optional<CK_SLOT_ID> reported;
  // The last "slot " in the output is used, and 5 skips the word with its blank: "slot 42" gives
  // 42. Without that text `reported` stays empty and FindNewToken goes by the label alone.
  if (const std::size_t at = output.rfind("slot "); at != std::string::npos) {
    reported = std::strtoul(output.c_str() + at + 5, nullptr, 10);
  }
  {
    // The block ends this load before the child path starts. BuildInChild then finds the library
    // in memory only if somebody else still holds it.
    const LoadedModule module(SoftHsmModulePath());
    if (const auto token = FindNewToken(module.get(), layout.label, reported)) {
      return BuildOn(module.get(), *token, layout);
    }
  }
  // SoftHSM2 reads its token store only at C_Initialize, and someone else in
  // this process holds it initialised, so the new token stays invisible here.
  return BuildInChild(layout, reported);
}

Bytes TokenDir::IssueCertificate(const Bytes& publicKeyInfo, const std::string& subjectCn) {
  return IssueCertificate(publicKeyInfo, SubjectName{{"CN", subjectCn}});
}

Bytes TokenDir::IssueCertificate(const Bytes& publicKeyInfo, const SubjectName& subject) {
  const Cert cert = MakeCertificate(publicKeyInfo, subject);
  return Der(cert.get(), i2d_X509);
}

// A certificate whose private key is on no token: the key made here is dropped on return, and for
// GOST kinds there was never a private half.
Bytes TokenDir::ForeignCertificate(KeyAlg alg) {
  if (IsGost(alg)) {
    PairLayout pair;
    pair.alg = alg;
    return IssueCertificate(MakeGost(pair).spki, "foreign");
  }
  const Pkey key = Generate(alg);
  return IssueCertificate(SpkiOf(key.get()), "foreign");
}

fs::path TokenDir::WriteFile(const std::string& name, const Bytes& bytes) const {
  const fs::path path = dir_ / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing first writes out what is still buffered, so a full disk shows up in the check below
  // and not after the path has been returned.
  out.close();
  if (!out) Fail("cannot write " + path.string());
  return path;
}

// ---------------------------------------------------------------- extra objects

Bytes AddObject(const std::string& tokenLabel, const ExtraObject& object,
                const std::string& userPin) {
  // The module is declared before the session, so the session is closed first on the way out. If
  // several tokens share the label, the first one listed is used.
  const LoadedModule module(SoftHsmModulePath());
  const Session session(module.get(), TokenLabelled(module.get(), tokenLabel).slot, true);
  session.Login(userPin);
  Template t;
  Bytes spki;
  if (object.kind == ExtraObject::Kind::Certificate) {
    CertificateObject(t, object.label, object.id, object.certificate, object.isPrivate);
    t.Create(module.get(), session, "extra certificate");
    // A certificate brings its own key, so the returned public key info is empty here; only the
    // public key branch makes one.
    return spki;
  }
  const Pkey key = Generate(KeyAlg::EcP256);
  // The values are matched by position, so they have to follow the field order of PairLayout. Only
  // the public object is stored, and the private half is dropped when `key` goes out of scope.
  PairLayout pair{object.label, object.id, object.cls, KeyAlg::EcP256};
  KeyCommon(t, pair, false, CKK_EC);
  t.Add(CKA_EC_PARAMS, kP256Params);
  t.Add(CKA_EC_POINT, DerOctetString(OctetParam(key.get(), OSSL_PKEY_PARAM_PUB_KEY)));
  t.Create(module.get(), session, "extra public key");
  return SpkiOf(key.get());
}

void RemoveCertificates(const std::string& tokenLabel, const Bytes& id,
                        const std::string& userPin) {
  const LoadedModule module(SoftHsmModulePath());
  const Session session(module.get(), TokenLabelled(module.get(), tokenLabel).slot, true);
  session.Login(userPin);
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  // CK_ATTRIBUTE takes a non-const pointer, so the search works on a copy of `id`. An object has
  // to match both class and ID, which leaves keys with the same ID alone.
  Bytes wanted = id;
  CK_ATTRIBUTE query[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_ID, wanted.data(), static_cast<CK_ULONG>(wanted.size())}};
  std::vector<CK_OBJECT_HANDLE> handles;
  if (const CK_RV rv = module->C_FindObjectsInit(session.handle(), query, 2); rv != CKR_OK) {
    FailCk("C_FindObjectsInit", rv);
  }
  for (;;) {
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG n = 0;
    if (module->C_FindObjects(session.handle(), batch, 64, &n) != CKR_OK || n == 0) break;
    // Handles are collected first and destroyed only after the search is closed, so the set being
    // searched does not change under it. Finding none is not an error.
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
  // Only the five given fields are set; the others keep the defaults of PairLayout.
  PairLayout pair;
  pair.label = std::move(label);
  pair.id = std::move(id);
  pair.cls = cls;
  pair.withCertificate = withCertificate;
  pair.alg = alg;
  return pair;
}

std::string ContainerName(const std::string& tokenLabel, const std::string& label) {
  // Unescaped, token "T" and label "key" give \\.\T\key.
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
  const LoadedModule loaded(modulePath);
  return ReadTokenObjectsOf(loaded.get(), modulePath, tokenLabel, options);
}

std::vector<ObjectInfo> Certificates(const std::string& tokenLabel) {
  std::vector<ObjectInfo> certificates;
  // The loop keeps the returned list alive while it runs, so its elements can be moved out instead
  // of copied. The sorted order is kept.
  for (ObjectInfo& object : ReadTokenObjects(SoftHsmModulePath(), tokenLabel)) {
    if (object.cls == CKO_CERTIFICATE) certificates.push_back(std::move(object));
  }
  return certificates;
}

std::vector<ObjectInfo> ReadTokenObjectsOf(void* functionList, const std::string& what,
                                           const std::string& tokenLabel,
                                           const ReadOptions& options) {
  // `functionList` has to be a CK_FUNCTION_LIST of a module that is already initialised. It stays
  // the caller's: nothing here finalises or releases it.
  auto* const module = static_cast<CK_FUNCTION_LIST*>(functionList);
  // Points into `tokens`, which therefore has to outlive its use and must not be changed after the
  // search.
  const SlotToken* found = nullptr;
  const std::vector<SlotToken> tokens = PresentTokens(module);
  for (const SlotToken& t : tokens) {
    // The label alone picks the first match; a serial in the options tells tokens with equal
    // labels apart.
    if (t.label == tokenLabel && (options.serial.empty() || t.serial == options.serial)) {
      found = &t;
      break;
    }
  }
  if (found == nullptr) Fail("no token \"" + tokenLabel + "\" in " + what);
  const Session session(module, found->slot, false);
  // Without a PIN the session stays public, so objects marked CKA_PRIVATE do not appear in the
  // result.
  if (!options.userPin.empty()) session.Login(options.userPin);

  std::vector<CK_OBJECT_HANDLE> handles;
  // A search with no attributes matches every object the session may see.
  if (const CK_RV rv = module->C_FindObjectsInit(session.handle(), nullptr, 0); rv != CKR_OK) {
    FailCk("C_FindObjectsInit", rv);
  }
  for (;;) {
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG n = 0;
    const CK_RV rv = module->C_FindObjects(session.handle(), batch, 64, &n);
    if (rv != CKR_OK) {
      // The search is closed before throwing, because a session allows only one active search at a
      // time.
      module->C_FindObjectsFinal(session.handle());
      FailCk("C_FindObjects", rv);
    }
    // Only an empty batch ends the loop, not a short one: 150 objects arrive as 64, 64 and 22,
    // then 0.
    if (n == 0) break;
    handles.insert(handles.end(), batch, batch + n);
  }
  module->C_FindObjectsFinal(session.handle());

  std::vector<ObjectInfo> out;
  const CK_SESSION_HANDLE s = session.handle();
  for (const CK_OBJECT_HANDLE h : handles) {
    ObjectInfo info;
    // All bits set marks a class that could not be read. Such an object is still listed, but it
    // gets neither a value nor key flags.
    info.cls = AsUlong(Attribute(module, s, h, CKA_CLASS), ~0UL);
    if (const auto id = Attribute(module, s, h, CKA_ID)) {
      info.hasId = true;
      info.id = *id;
    }
    if (const auto label = Attribute(module, s, h, CKA_LABEL)) {
      info.label.assign(label->begin(), label->end());
    }
    // The value is read for certificates only; for keys info.value is left as it was, so a private
    // key's value is never asked for.
    if (info.cls == CKO_CERTIFICATE) {
      info.value = Attribute(module, s, h, CKA_VALUE).value_or(Bytes{});
    }
    info.isPrivate = AsTrue(Attribute(module, s, h, CKA_PRIVATE));
    if (info.cls == CKO_PRIVATE_KEY || info.cls == CKO_PUBLIC_KEY) {
      info.keyType = AsUlong(Attribute(module, s, h, CKA_KEY_TYPE), ~0UL);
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
    // Compares class first, then ID, label and value. Objects equal in all four, such as two
    // public keys with the same ID and label, have no fixed order between them.
    return std::tie(a.cls, a.id, a.label, a.value) < std::tie(b.cls, b.id, b.label, b.value);
  });
  return out;
}

}  // namespace ordavik::testkit
