// Throwaway SoftHSM2 tokens for tests and benchmarks.
//
// A TokenDir is a temporary folder with its own softhsm2.conf and token store.
// Constructing one points SOFTHSM2_CONF at it and ORDAVIK_PKCS11_MODULES at
// "softhsm2=<libsofthsm2.so>" (or, with UseFaultModule, at the pass-through
// module "softhsm2=<faultmod.so>" forwarding to SoftHSM2); the destructor
// restores both variables and removes the folder. Call
// ordavik::crypt::ResetKeyStore() after adding tokens when the key-store layer
// already loaded the module in this process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ordavik::testkit {

using Bytes = std::vector<std::uint8_t>;

enum class KeyAlg { Rsa1024, Rsa2048, EcP256, Ed25519 };
enum class KeyClass { Exchange, Signature };

// One key pair: a private and a public key object sharing CKA_ID and CKA_LABEL.
struct PairSpec {
  std::string label;  // CKA_LABEL of both objects; may be empty
  Bytes id;           // CKA_ID of both objects; empty = no CKA_ID attribute at all
  KeyClass cls = KeyClass::Exchange;  // Exchange: CKA_DECRYPT/UNWRAP (RSA) or CKA_DERIVE (EC)
                                      // on the private key and ENCRYPT/WRAP/DERIVE on the
                                      // public one; Signature: SIGN/VERIFY only
  KeyAlg alg = KeyAlg::EcP256;
  bool withCertificate = false;  // also store a certificate object for this pair
  bool publicObject = true;      // false: only the private key object is created
};

struct TokenSpec {
  std::string label;  // token label (at most 32 bytes)
  std::vector<PairSpec> pairs;
  std::string userPin = "1234";
  std::string soPin = "12345678";
};

// A token as built: where it sits and what it holds.
struct BuiltToken {
  std::string label;
  std::string serial;                   // the token's serial, blanks trimmed
  std::vector<Bytes> publicKeyInfo;     // DER SubjectPublicKeyInfo, one per pair, in spec order
  std::vector<Bytes> storedCertificate; // DER of the certificate stored per pair (empty if none)
};

class TokenDir {
 public:
  enum class Module { SoftHsm, FaultModule };
  explicit TokenDir(Module module = Module::SoftHsm);
  ~TokenDir();
  TokenDir(const TokenDir&) = delete;
  TokenDir& operator=(const TokenDir&) = delete;

  const std::filesystem::path& dir() const;
  std::filesystem::path confPath() const;

  // Initialises a new token in the next free slot and creates the pairs.
  // Throws std::runtime_error on any failure.
  BuiltToken AddToken(const TokenSpec& spec);

  // A DER certificate for the given public key (from BuiltToken::publicKeyInfo),
  // issued by a throwaway test CA; `subjectCn` goes into the subject.
  static Bytes IssueCertificate(const Bytes& publicKeyInfo, const std::string& subjectCn = "test");

  // A DER certificate for a fresh key that is on no token.
  static Bytes ForeignCertificate(KeyAlg alg = KeyAlg::EcP256);

  // Writes bytes to dir()/name and returns the full path.
  std::filesystem::path WriteFile(const std::string& name, const Bytes& bytes) const;

 private:
  std::filesystem::path dir_;
  std::string savedConf_, savedModules_;
  bool hadConf_ = false, hadModules_ = false;
  Module module_;
};

// Path of SoftHSM2's module on this machine.
std::string SoftHsmModulePath();
// Path of the test pass-through module (built by the project).
std::string FaultModulePath();

// Reads token objects directly over PKCS#11 (its own p11-kit load of the
// module), to check a token's state after a write.
struct ObjectInfo {
  unsigned long cls = 0;  // CKO_*
  Bytes id;
  std::string label;
  Bytes value;  // CKA_VALUE of certificates, empty otherwise
};
std::vector<ObjectInfo> ReadTokenObjects(const std::string& modulePath, const std::string& tokenLabel);

}  // namespace ordavik::testkit
