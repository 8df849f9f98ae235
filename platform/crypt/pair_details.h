// SPDX-License-Identifier: Apache-2.0
// What the command-line program tells of a key pair beyond the CryptoAPI
// subset: its CKA_ID, label, key algorithm and the PKCS#11 URIs (RFC 7512)
// clients are given for its private key and its certificate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypt/wincrypt.h"

namespace ordavik::crypt {

struct PairDetails {
  std::string idHex;        // CKA_ID in upper-case hex; empty for a pair without one
  std::string label;        // CKA_LABEL (the private key's where visible), valid UTF-8
  std::string algorithm;    // KeyAlgorithmText of its public key; empty when none is known
  std::string tokenLabel;   // the token's label without padding, valid UTF-8
  std::string tokenSerial;  // the token's serial number without padding
  std::string tokenManufacturer, tokenModel;  // without padding
  unsigned long slotId = 0;                   // the token's slot
  std::vector<std::uint8_t> id;               // CKA_ID as stored
  // Its public key objects hold different keys and the private key does not
  // say which is the pair's: another key pair shares its CKA_ID.
  bool ambiguous = false;
  // pkcs11: URIs of the token's object with this CKA_ID and label: the
  // private key (type=private) and the certificate (type=cert), formatted by
  // p11-kit with the token's label, manufacturer, model and serial.
  std::string keyUri;
  std::string certificateUri;
};

// The details of the pair `key` stands for, as the container's listing read
// them (no token call). TRUE with `out` filled; FALSE with
// ERROR_INVALID_HANDLE for a handle that is not a live key.
BOOL GetPairDetails(HCRYPTKEY key, PairDetails& out);

// A certificate object as a client of the token sees it.
struct CertificateObject {
  std::vector<std::uint8_t> value;                                                  // CKA_VALUE
  bool isPrivate = false;                                                           // CKA_PRIVATE
  bool hasLabel = false, hasSubject = false, hasIssuer = false, hasSerial = false;  // non-empty
};

// The X.509 certificate objects with the pair's CKA_ID that hold its key,
// read afresh through its token's session (one search, one read of each
// object). TRUE; FALSE with the CKR_ table's code of the token's answer, or
// ERROR_INVALID_HANDLE.
BOOL ReadPairCertificateObjects(HCRYPTKEY key, std::vector<CertificateObject>& out);

// The values of the X.509 certificate objects on the pair's token whose
// CKA_SUBJECT is the issuer name of `certificate` (DER): where its issuer
// is looked for (one search by that name, one read of each object listed).
// TRUE (`out` empty when `certificate` does not decode); FALSE as
// ReadPairCertificateObjects.
BOOL ReadIssuerCandidates(HCRYPTKEY key, const std::vector<std::uint8_t>& certificate,
                          std::vector<std::vector<std::uint8_t>>& out);

// Stores `der`, a CA's certificate that came with the pair's certificate,
// on the pair's token as an authority certificate (CKO_CERTIFICATE, X.509,
// CKA_CERTIFICATE_CATEGORY 2, public, labelled by its subject, with subject,
// issuer and serial), logging in once when the token asks, as a write does;
// the new object is read back byte for byte. Nothing is ever destroyed.
// TRUE with `added` false when an X.509 certificate object with these very
// bytes is on the token already, true once stored. FALSE with: the
// CRYPT_E_ASN1_* codes for bytes that are not one DER certificate,
// ORDAVIK_E_MODULE_CANNOT_WRITE, SCARD_W_REMOVED_CARD (another token in the
// slot), ORDAVIK_E_NOT_KEPT (the read-back found it gone or different), the
// PIN codes, the CKR_ table's codes, ERROR_INVALID_HANDLE.
BOOL StoreAuthorityCertificate(HCRYPTKEY key, const std::vector<std::uint8_t>& der, bool& added);

// A PKCS#11 URI (RFC 7512) a user gave to select key pairs, parsed and
// matched by p11-kit's own URI functions: token, serial, model,
// manufacturer, id, object, type, slot-id and module-name (p11-kit's name of
// the provider's module).
class PairSelector {
 public:
  enum class Reading {
    Parsed,
    NotAUri,     // not a pkcs11: URI p11-kit takes
    HasPinValue  // pin-value: a secret on a command line, refused
  };
  PairSelector();
  ~PairSelector();
  PairSelector(PairSelector&&) noexcept;
  PairSelector& operator=(PairSelector&&) noexcept;
  PairSelector(const PairSelector&) = delete;
  PairSelector& operator=(const PairSelector&) = delete;

  // Parses `text` into `out`.
  static Reading Parse(const std::string& text, PairSelector& out);

  // True when the pair with `details`, of the provider `providerName`, is
  // one the URI selects: its token's attributes, the module's name and the
  // slot match, and its private key, public key or certificate object (with
  // the pair's CKA_ID and label) matches the URI's object attributes.
  bool Selects(const PairDetails& details, const std::string& providerName) const;

  // The URI's pin-source as a file path ("file:" taken off); empty without one.
  std::string PinSourceFile() const;

 private:
  struct Uri;
  std::unique_ptr<Uri> uri_;
};

}  // namespace ordavik::crypt
