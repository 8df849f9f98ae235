// SPDX-License-Identifier: Apache-2.0
// Throwaway SoftHSM2 tokens for tests and benchmarks.
//
// A TokenDir is a temporary folder (under $TMPDIR, else /dev/shm, else /tmp)
// with its own softhsm2.conf and token store. Constructing one points
// SOFTHSM2_CONF at it and ORDAVIK_PKCS11_MODULES at "softhsm2=<libsofthsm2.so>"
// (or, with Module::FaultModule, at the pass-through module
// "softhsm2=<faultmod.so>", with ORDAVIK_FAULT_TARGET naming SoftHSM2); the
// destructor restores the variables and removes the folder.
//
// Tokens are built over SoftHSM2 itself (never through the fault module, so
// faults a test set do not disturb building), loaded through p11-kit in
// managed mode, which shares one initialisation of the module with the
// crypt layer; softhsm2-util, run as a child process, initialises the
// token. SoftHSM2 reads its token store only at C_Initialize: when it is
// already held initialised in this process (by the crypt layer or the
// fault module), AddToken builds the token in a forked child instead, and the
// holder sees it only after initialising again, so call
// ordavik::crypt::ResetCryptLayer() after adding tokens when the crypt layer
// already loaded the module.
//
// The header of the whole kit's token side. Its parts: token.cpp builds and
// reads tokens over PKCS#11, certificates.cpp makes keys and certificates
// with OpenSSL (and GOST keys by hand), child_process.cpp runs programs and
// the child that builds a token this process cannot see.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testkit/child_process.h"
#include "testkit/scoped_env.h"

namespace ordavik::testkit {

using Bytes = std::vector<std::uint8_t>;

// The GOST kinds are GOST R 34.10 key objects (CKK_GOSTR3410) made with
// C_CreateObject, with a random public value: SoftHSM2 keeps them without
// GOST mechanisms of its own. 2001 and 2012-256 use the CryptoPro A
// parameter set, Gost2012_256Tc26 the TC26 set A (whose key parameters leave
// the digest out), Gost2012_512 the TC26 512-bit set A. SoftHSM2 refuses the
// 512-bit vendor key type, so a 512-bit pair is stored the way SoftHSM2
// stores one, CKK_GOSTR3410 with a 128-byte value; a test that wants the
// vendor type presents it through the fault module.
enum class KeyAlg {
  Rsa1024,
  Rsa2048,
  EcP256,
  Ed25519,
  Gost2001,
  Gost2012_256,
  Gost2012_256Tc26,
  Gost2012_512,
};

// The TC26 vendor key type of GOST R 34.10-2012 512-bit keys: type 0x003 of
// the vendor range of TC26's PKCS#11 extensions, CKK_VENDOR_DEFINED (bit 31)
// | 0x54321000. Derived here on its own rather than taken from the crypt
// layer, so that a wrong value there fails the tests instead of being shared
// with them.
inline constexpr unsigned long kTc26VendorBase = 0x80000000UL | 0x54321000UL;
inline constexpr unsigned long kCkkGostR3410_512 = kTc26VendorBase | 0x003UL;
enum class KeyClass { Exchange, Signature };

// One key pair: a private and a public key object sharing CKA_ID and CKA_LABEL.
struct PairLayout {
  std::string label;                  // CKA_LABEL of both objects; may be empty
  Bytes id;                           // CKA_ID of both objects; empty = no CKA_ID attribute at all
  KeyClass cls = KeyClass::Exchange;  // Exchange: CKA_DECRYPT/UNWRAP (RSA) or CKA_DERIVE (EC)
                                      // on the private key and ENCRYPT/WRAP/DERIVE on the
                                      // public one; Signature: SIGN/VERIFY only
  KeyAlg alg = KeyAlg::EcP256;
  bool withCertificate = false;  // also store a certificate object for this pair
  bool publicObject = true;      // false: only the private key object is created
  bool privateVisible = false;   // true: the private key is not CKA_PRIVATE, so it is seen
                                 // without a login (some tokens show RSA private keys so)
  // GOST pairs only: the public key's CKA_VALUE (random when empty) and the
  // parameter set's DER OID (the kind's own set when empty), so that a pair
  // can hold the key of a certificate made elsewhere.
  Bytes gostValue{};
  Bytes gostParamSet{};
};

// A pair of the layout a test builds: label, CKA_ID, class, whether it
// carries a certificate already, algorithm.
PairLayout Pair(std::string label, Bytes id, KeyClass cls = KeyClass::Exchange,
                bool withCertificate = false, KeyAlg alg = KeyAlg::EcP256);
// The same with a one-byte CKA_ID. A template, so that `Pair(label, {})`
// still means an empty CKA_ID rather than the byte 0.
template <std::integral Byte>
PairLayout Pair(std::string label, Byte id, KeyClass cls = KeyClass::Exchange,
                bool withCertificate = false, KeyAlg alg = KeyAlg::EcP256) {
  return Pair(std::move(label), Bytes{static_cast<std::uint8_t>(id)}, cls, withCertificate, alg);
}

// The name the crypt layer gives the container `label` on the token
// `tokenLabel` when nothing makes it ambiguous: \\.\<token>\<label>, UTF-8.
std::string ContainerName(const std::string& tokenLabel, const std::string& label);

struct TokenLayout {
  std::string label;  // token label (at most 32 bytes)
  std::vector<PairLayout> pairs;
  std::string userPin = "1234";
  std::string soPin = "12345678";
};

// A token as built: where it sits and what it holds.
struct BuiltToken {
  std::string label;
  std::string serial;  // the token's serial, blanks trimmed
  std::vector<Bytes>
      publicKeyInfo;  // DER SubjectPublicKeyInfo, one per pair, in the order declared
  std::vector<Bytes> storedCertificate;  // DER of the certificate stored per pair (empty if none)
};

// A token labelled `tokenLabel` with `count` containers, one EC P-256 exchange
// pair each without a certificate, labelled "container 1000", "container
// 1001", ... (so name order is creation order), CKA_ID the index in two bytes.
TokenLayout ExchangeContainers(const std::string& tokenLabel, int count);

// A certificate subject as (field, value) pairs, in DER order.
using SubjectName = std::vector<std::pair<std::string, std::string>>;

// How a test certificate differs from the usual one: its validity, in days
// from now (negative: in the past), a key usage extension (OpenSSL's words,
// "digitalSignature", "critical,keyEncipherment"; none when empty), and
// whether it is a CA's.
struct CertificateShape {
  long notBeforeDays = 0;
  long notAfterDays = 365;
  std::string keyUsage;
  bool ca = false;  // basic constraints CA:TRUE: an intermediate CA's certificate
};

class TokenDir {
 public:
  enum class Module { SoftHsm, FaultModule };
  explicit TokenDir(Module module = Module::SoftHsm);
  // Uses `folder` (created when missing) instead of a temporary one and keeps
  // it, with its softhsm2.conf and tokens, after destruction; the environment
  // is still restored. For tools that prepare a token store for later runs.
  explicit TokenDir(const std::filesystem::path& folder, Module module = Module::SoftHsm);
  ~TokenDir();
  TokenDir(const TokenDir&) = delete;
  TokenDir& operator=(const TokenDir&) = delete;

  const std::filesystem::path& dir() const;
  std::filesystem::path confPath() const;

  // Initialises a new token in the next free slot and creates the pairs, in
  // one session and one user login. Exchange pairs: RSA private keys may
  // decrypt and unwrap and public ones encrypt and wrap; EC and Ed25519 keys
  // may derive (Ed25519 cannot, but the flag is all a test needs). Signature
  // pairs: sign/verify, with decrypt, unwrap, derive, encrypt and wrap
  // explicitly false. Private keys are private and sensitive, public keys and
  // certificates public. Throws std::runtime_error on any failure.
  BuiltToken AddToken(const TokenLayout& layout);

  // A DER X.509 v3 certificate for the given public key (from
  // BuiltToken::publicKeyInfo), issued by a throwaway EC P-256 test CA made
  // once per process, random serial, valid from now for a year; `subjectCn`
  // goes into the subject. The key is copied as it stands, so keys OpenSSL
  // cannot read (GOST without an engine) take certificates too. Throws
  // std::runtime_error when `publicKeyInfo` is no SubjectPublicKeyInfo.
  static Bytes IssueCertificate(const Bytes& publicKeyInfo, const std::string& subjectCn = "test");
  // The same with a subject of the caller's: (field, UTF-8 value) in DER
  // order ({"O", "Ordavik"}, {"CN", "Alice"}); none for an empty subject.
  static Bytes IssueCertificate(const Bytes& publicKeyInfo, const SubjectName& subject);

  // The same with its validity and key usage shaped by `shape`.
  static Bytes IssueCertificate(const Bytes& publicKeyInfo, const std::string& subjectCn,
                                const CertificateShape& shape);
  // The certificate of the test CA that issues all of the above: self-signed,
  // CA:TRUE, "CN=Ordavik Test CA", valid for ten years from an hour ago.
  static Bytes TestCaCertificate();

  // A DER certificate for a fresh key that is on no token.
  static Bytes ForeignCertificate(KeyAlg alg = KeyAlg::EcP256);

  // Writes bytes to dir()/name and returns the full path.
  std::filesystem::path WriteFile(const std::string& name, const Bytes& bytes) const;

 private:
  void Prepare();  // writes softhsm2.conf and sets the environment

  std::filesystem::path dir_;
  Module module_;
  bool keep_ = false;
  // The variables that point the process at this folder's tokens, put back
  // as they were when the folder goes.
  std::optional<ScopedEnv> conf_;     // SOFTHSM2_CONF
  std::optional<ScopedEnv> modules_;  // ORDAVIK_PKCS11_MODULES
  std::optional<ScopedEnv> target_;   // ORDAVIK_FAULT_TARGET (fault module only)
};

// Path of SoftHSM2's module on this machine; throws std::runtime_error when
// it is not installed.
std::string SoftHsmModulePath();
// Path of the test pass-through module (built by the project).
std::string FaultModulePath();

// An object written onto a token that already exists, for layouts AddToken
// does not make: a further certificate under a pair's CKA_ID (a CA
// certificate, a second one, a private one) or a stray public key.
struct ExtraObject {
  enum class Kind { Certificate, PublicKey };
  Kind kind = Kind::Certificate;
  Bytes id;                           // CKA_ID; empty = none
  std::string label;                  // CKA_LABEL
  Bytes certificate;                  // Certificate: its DER
  bool isPrivate = false;             // Certificate: CKA_PRIVATE
  KeyClass cls = KeyClass::Exchange;  // PublicKey: usage flags as for a pair of this class
};

// Adds `object` to the first token labelled `tokenLabel`, through SoftHSM2
// itself (a managed p11-kit load, so it shares an initialisation the
// crypt layer holds), logged in with `userPin`. A PublicKey is a fresh EC
// P-256 key, whose SubjectPublicKeyInfo DER is returned; a Certificate
// returns nothing. Throws std::runtime_error on any failure.
Bytes AddObject(const std::string& tokenLabel, const ExtraObject& object,
                const std::string& userPin = "1234");

// Destroys every certificate object with CKA_ID `id` on the first token
// labelled `tokenLabel` (private ones too), as AddObject reaches the token.
void RemoveCertificates(const std::string& tokenLabel, const Bytes& id,
                        const std::string& userPin = "1234");

// Reads token objects directly over PKCS#11 (its own p11-kit load of the
// module, managed, so it coexists with the crypt layer's), to check a
// token's state after a write. Without a login only public objects are seen:
// public keys and certificates; private keys stay invisible. The token is the
// first one in slot order whose label (without padding) is `tokenLabel`.
// Objects come sorted by class, CKA_ID, label and value, so two readings
// compare element by element. Throws std::runtime_error when the
// module does not load or no such token is present.
struct ObjectInfo {
  unsigned long cls = 0;  // CKO_*
  Bytes id;
  std::string label;
  Bytes value;                   // CKA_VALUE of certificates, empty otherwise
  bool isPrivate = false;        // CKA_PRIVATE
  bool hasId = false;            // the object has a CKA_ID attribute; SoftHSM2 gives every key
                                 // one, empty when it was created without
  unsigned long keyType = ~0UL;  // CKA_KEY_TYPE of keys, ~0 otherwise
  // Usage attributes of keys that are present and true.
  bool decrypt = false, unwrap = false, derive = false, sign = false;
  bool encrypt = false, wrap = false, verify = false;
};
std::vector<ObjectInfo> ReadTokenObjects(const std::string& modulePath,
                                         const std::string& tokenLabel);

struct ReadOptions {
  std::string userPin;  // non-empty: log in as user first, so private keys are seen too
  std::string serial;   // non-empty: the token must also have this serial
};
std::vector<ObjectInfo> ReadTokenObjects(const std::string& modulePath,
                                         const std::string& tokenLabel, const ReadOptions& options);

// The certificate objects of the SoftHSM2 token `tokenLabel`, as
// ReadTokenObjects reads them without a login.
std::vector<ObjectInfo> Certificates(const std::string& tokenLabel);

// The same through a module the caller loaded and initialised (its
// CK_FUNCTION_LIST*, untyped so that this header stays free of PKCS#11's,
// whose TRUE and FALSE clash with the Win32 layer's); `what` names it in
// errors. The module stays initialised.
std::vector<ObjectInfo> ReadTokenObjectsOf(void* module, const std::string& what,
                                           const std::string& tokenLabel,
                                           const ReadOptions& options);

}  // namespace ordavik::testkit
