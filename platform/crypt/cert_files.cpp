// SPDX-License-Identifier: Apache-2.0
// Reading what CAs send (DER, PEM, PKCS#7) and describing certificates and
// keys, over OpenSSL.
#include "platform/crypt/cert_files.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "platform/crypt/certificate.h"
#include "platform/crypt/der.h"
#include "platform/crypt/gost.h"
#include "platform/crypt/public_key.h"

namespace ordavik::crypt {
namespace {

using detail::Bytes;

// Splits certificate files into single DER certificates and turns certificates and keys into
// readable text. ReadCertificateFile picks a reader by content, PEM text first, then a lone DER
// certificate, then PKCS#7, and the readers append to one shared output vector.
// SummarizeCertificate decodes one such DER and gathers its fields, taking the key description
// from KeyAlgorithmText, which tries GOST, then bare OIDs, then a full OpenSSL decode. OpenSSL
// objects are held in owning pointers or freed by hand, and the public functions that call
// OpenSSL's parsers here clear its error queue before they return a result.
struct Free {
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(PKCS7* p) const { PKCS7_free(p); }
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, Free>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Free>;
using X509Ptr = std::unique_ptr<X509, Free>;

// One X.509 certificate from exactly `size` bytes; null when they are not one.
X509Ptr ParseCertificate(const std::uint8_t* data, std::size_t size) {
  // d2i_X509 takes its length as a long, so a larger size has to be refused before the cast below.
  if (size == 0 || size > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = data;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  // d2i_X509 moves p past what it read, so p short of the end means further bytes follow the
  // certificate, and those count as a failure.
  if (!cert || p != data + size) return nullptr;
  return cert;
}

// With a null output pointer i2d_X509 allocates the buffer itself, so it is copied and then freed
// here. Empty means the encoding failed; freeing a null pointer does nothing.
CertificateBytes DerOf(X509* cert) {
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert, &out);
  CertificateBytes der;
  if (len > 0) der.assign(out, out + len);
  OPENSSL_free(out);
  return der;
}

// The certificates a PKCS#7 SignedData of exactly `size` bytes carries.
bool FromPkcs7(const std::uint8_t* data, std::size_t size, std::vector<CertificateBytes>& out) {
  if (size == 0 || size > static_cast<std::size_t>(LONG_MAX)) return false;
  const unsigned char* p = data;
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(size)));
  // d is a union, so the type has to be known as signed before d.sign may be read. A SignedData
  // without certificates has a null stack.
  if (!p7 || p != data + size || PKCS7_type_is_signed(p7.get()) == 0 || p7->d.sign == nullptr ||
      p7->d.sign->cert == nullptr) {
    return false;
  }
  // The stack and its certificates still belong to p7; DerOf copies each one out before p7 is
  // freed.
  const STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    CertificateBytes der = DerOf(sk_X509_value(certs, i));
    if (!der.empty()) out.push_back(std::move(der));
  }
  // Tells of the whole vector, not of this block alone: with certificates already in `out` it is
  // true even if this block added none. FromPem therefore ignores it and checks `out` at its end.
  return !out.empty();
}

bool LooksLikePem(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  return text.find("-----BEGIN ") != std::string_view::npos;
}

// Every CERTIFICATE and PKCS7 block of PEM text, in order.
bool FromPem(const std::uint8_t* data, std::size_t size, std::vector<CertificateBytes>& out) {
  if (size > static_cast<std::size_t>(INT_MAX)) return false;
  // The BIO reads the caller's bytes in place without copying them, so data must outlive it. Its
  // length is an int, hence the check above.
  BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(size)));
  if (!bio) return false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* block = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &block, &length) != 1) break;
    // Only a view of name, so it must not be used after the OPENSSL_free below.
    const std::string_view kind(name);
    const auto bytes = static_cast<std::size_t>(length);
    if (kind == "CERTIFICATE" || kind == "X509 CERTIFICATE") {
      // The block's own bytes are stored, not a fresh encoding; parsing only decides whether they
      // are one certificate. A block that fails is skipped and the loop goes on.
      if (ParseCertificate(block, bytes)) out.emplace_back(block, block + bytes);
    } else if (kind == "PKCS7") {
      FromPkcs7(block, bytes, out);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(block);
  }
  // The loop ends on a failed read, and running out of blocks is one too, so an error is queued
  // even after a good file.
  ERR_clear_error();
  return !out.empty();
}

std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || name == nullptr) return {};
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* text = nullptr;
  // text points into the BIO's own memory, so the string has to be built before bio goes out of
  // scope.
  const long length = BIO_get_mem_data(bio.get(), &text);
  return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

// High half of each byte first: 0xA7 gives digits 10 and 7, so "a7", or "A7" with upper set.
std::string Hex(const unsigned char* data, std::size_t size, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += {digits[data[i] >> 4], digits[data[i] & 15]};
  return out;
}

// Returns 0 for a missing or unreadable time, the same value as the epoch itself. timegm takes the
// parts as UTC, where mktime would shift them by the local zone: 2024-01-01 00:00:00 gives
// 1704067200.
std::int64_t EpochOf(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&parts));
}

std::string DottedOid(const Bytes& content) {
  // A parameter set's OID is a few bytes; a short-form length holds it.
  if (content.empty() || content.size() > 127) return {};
  // Puts back the tag and length that d2i_ASN1_OBJECT expects: 7 content bytes become 9, starting
  // 06 07.
  Bytes der(content.size() + 2);
  der[0] = 0x06;
  der[1] = static_cast<std::uint8_t>(content.size());
  std::memcpy(der.data() + 2, content.data(), content.size());
  const unsigned char* p = der.data();
  ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
  std::string text;
  if (oid != nullptr) {
    char buffer[128];
    if (OBJ_obj2txt(buffer, sizeof buffer, oid, 1) > 0) text = buffer;
    ASN1_OBJECT_free(oid);
  }
  return text;
}

std::string GostText(const detail::GostKey& key) {
  const char* known = detail::KeyAlgorithmName(key.algorithm);
  const std::string name = known != nullptr ? known : key.algorithm;
  const std::string set = DottedOid(key.paramSet);
  return set.empty() ? name : name + " " + set;
}

}  // namespace

bool ReadCertificateFile(const std::uint8_t* data, std::size_t size,
                         std::vector<CertificateBytes>& out) {
  out.clear();
  if (data == nullptr || size == 0) return false;
  bool found = false;
  if (LooksLikePem(data, size)) {
    found = FromPem(data, size, out);
  } else if (ParseCertificate(data, size)) {
    out.emplace_back(data, data + size);
    found = true;
  } else {
    found = FromPkcs7(data, size, out);
  }
  // A PKCS#7 file gets here after a failed try as a certificate, so errors may be queued even on
  // success.
  ERR_clear_error();
  if (!found) out.clear();
  return found;
}

bool SummarizeCertificate(const CertificateBytes& der, CertificateSummary& out) {
  // Reset first, so a failed decode leaves default values rather than those of an earlier
  // certificate.
  out = CertificateSummary{};
  X509Ptr cert = ParseCertificate(der.data(), der.size());
  if (!cert) {
    ERR_clear_error();
    return false;
  }
  out.subject = NameText(X509_get_subject_name(cert.get()));
  out.issuer = NameText(X509_get_issuer_name(cert.get()));
  if (BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr)) {
    if (char* hex = BN_bn2hex(serial)) {
      out.serialHex = hex;
      OPENSSL_free(hex);
    }
    BN_free(serial);
  }
  out.notBefore = EpochOf(X509_get0_notBefore(cert.get()));
  out.notAfter = EpochOf(X509_get0_notAfter(cert.get()));
  out.isCa = (X509_get_extension_flags(cert.get()) & EXFLAG_CA) != 0;
  // Its own key, as decoded already: issued by its own subject and verified by it.
  EVP_PKEY* ownKey = X509_get0_pubkey(cert.get());
  // X509_check_issued compares names and key identifiers but not the signature, so X509_verify has
  // to confirm it. A key OpenSSL cannot decode leaves this false.
  out.selfSigned = X509_check_issued(cert.get(), cert.get()) == X509_V_OK && ownKey != nullptr &&
                   X509_verify(cert.get(), ownKey) == 1;
  // UINT32_MAX is OpenSSL's answer for a certificate without the extension. It has every bit set,
  // so without the hasKeyUsage test both flags below would come out true.
  const std::uint32_t usage = X509_get_key_usage(cert.get());
  out.hasKeyUsage = usage != UINT32_MAX;
  out.usageSigns = out.hasKeyUsage && (usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) != 0;
  out.usageExchanges =
      out.hasKeyUsage &&
      (usage & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT | KU_KEY_AGREEMENT)) != 0;
  const CertificateBytes spki = CertificatePublicKey(der);
  out.keyAlgorithm = KeyAlgorithmText(spki);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestBytes = 0;
  if (!spki.empty() &&
      EVP_Digest(spki.data(), spki.size(), digest, &digestBytes, EVP_sha256(), nullptr) == 1) {
    out.keyFingerprint = Hex(digest, digestBytes, false);
  }
  ERR_clear_error();
  return true;
}

CertificateBytes CertificatePublicKey(const CertificateBytes& der) {
  return detail::CertificateKey(der);
}

namespace {

// The name of the named curve an EC key's parameters hold (a DER OID);
// empty for other parameters.
std::string CurveName(const Bytes& parameters) {
  // Only a named curve is a bare OID: 06 08 2A 86 48 CE 3D 03 01 07 gives "prime256v1". Explicit
  // curve parameters are a SEQUENCE and yield an empty name, which sends KeyAlgorithmText on to
  // the full decode.
  if (parameters.size() < 2 || parameters[0] != 0x06) return {};
  const unsigned char* p = parameters.data();
  ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(parameters.size()));
  std::string name;
  if (oid != nullptr) {
    const int nid = OBJ_obj2nid(oid);
    if (nid != NID_undef) name = OBJ_nid2sn(nid);
    ASN1_OBJECT_free(oid);
  }
  return name;
}

}  // namespace

std::string KeyAlgorithmText(const CertificateBytes& spki) {
  if (const auto gost = detail::GostKeyOf(spki)) return GostText(*gost);
  const auto parts = detail::SplitPublicKeyInfo(spki);
  if (!parts) return {};
  // Named by their OIDs alone, without decoding the key: an EC point's
  // decoding (its check on the curve) is what a listing of many pairs would
  // spend its time on.
  if (parts->oid == detail::kOidEcPublicKey) {
    const std::string curve = CurveName(parts->parameters);
    if (!curve.empty()) return "EC " + curve;
  }
  if (parts->oid == detail::kOidEd25519 || parts->oid == detail::kOidEd448) {
    return detail::KeyAlgorithmName(parts->oid);
  }
  const detail::PkeyPtr key = detail::DecodePublicKey(spki);
  // The structure was readable but OpenSSL could not decode the key, so its OID is the best name
  // left.
  if (!key) return parts->oid;
  std::string text;
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
      text = "RSA " + std::to_string(EVP_PKEY_get_bits(key.get()));
      break;
    case EVP_PKEY_EC: {
      char group[80] = {};
      std::size_t length = 0;
      text = EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                            sizeof group, &length) == 1
                 ? "EC " + std::string(group, length)
                 : "EC";
      break;
    }
    case EVP_PKEY_ED25519:
      text = "Ed25519";
      break;
    case EVP_PKEY_ED448:
      text = "Ed448";
      break;
    default:
      text = parts->oid;
  }
  ERR_clear_error();
  return text;
}

// Checks the signature alone; unlike selfSigned above, it does not compare issuer and subject
// names. Either input failing to parse gives false.
bool IssuedBy(const CertificateBytes& certificate, const CertificateBytes& issuer) {
  X509Ptr cert = ParseCertificate(certificate.data(), certificate.size());
  X509Ptr signer = ParseCertificate(issuer.data(), issuer.size());
  bool verified = false;
  if (cert && signer) {
    EVP_PKEY* key = X509_get0_pubkey(signer.get());
    verified = key != nullptr && X509_verify(cert.get(), key) == 1;
  }
  ERR_clear_error();
  return verified;
}

}  // namespace ordavik::crypt
