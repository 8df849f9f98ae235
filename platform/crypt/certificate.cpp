// SPDX-License-Identifier: Apache-2.0
// Certificate contexts and public-key comparison over OpenSSL.
#include "platform/crypt/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/crypt/gost.h"
#include "platform/crypt/handles.h"
#include "platform/crypt/lock.h"
#include "platform/crypt/public_key.h"
#include "platform/win32/codes.h"

namespace ordavik::crypt::detail {

namespace {

// OpenSSL's strict reading of the DER (DecodeCertificate's checks other than
// the outer header): the decoded certificate when OpenSSL reads all of it and
// its own fresh encoding gives the same bytes back; else null.
X509Ptr OpenSslCanonical(const std::uint8_t* data, std::size_t size) {
  if (size > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = data;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  if (!cert || p != data + size) return nullptr;
  // d2i_X509 keeps the TBS bytes it read; mark them stale so the encoding
  // below is made from the decoded fields.
  if (i2d_re_X509_tbs(cert.get(), nullptr) <= 0) return nullptr;
  unsigned char* again = nullptr;
  const int len = i2d_X509(cert.get(), &again);
  const bool same =
      len > 0 && static_cast<std::size_t>(len) == size && std::memcmp(again, data, size) == 0;
  OPENSSL_free(again);
  if (!same) cert.reset();
  return cert;
}

// OpenSSL's DER of one part of a decoded certificate; empty when it fails.
template <typename T>
Bytes Encoded(int (*encode)(const T*, unsigned char**), const T* part) {
  Bytes der;
  unsigned char* out = nullptr;
  const int len = part != nullptr ? encode(part, &out) : -1;
  if (len > 0) der.assign(out, out + len);
  OPENSSL_free(out);
  return der;
}

// Whether OpenSSL's default provider always has the algorithm `oid` and so
// compares its keys (an RSA modulus with or without leading zeros, a
// compressed or uncompressed EC point): the key types' own as their rows
// say, and a few the layer reads no key of. Keys of any other algorithm are
// compared byte for byte, so that an engine or provider the machine's
// configuration loads never changes an answer.
bool OpenSslBuiltIn(const std::string& oid) {
  for (const KeyTypeRow& row : KeyTypeRows()) {
    if (!row.openSslBuiltIn) continue;
    for (const KeyAlgorithm& own : row.algorithms) {
      if (oid == own.oid) return true;
    }
  }
  static constexpr const char* kOthers[] = {
      "1.2.840.113549.1.1.10",  // RSASSA-PSS
      "1.3.101.110",            // X25519
      "1.3.101.111",            // X448
      "1.2.840.10040.4.1",      // DSA
      "1.2.840.113549.1.3.1",   // dhKeyAgreement
      "1.2.840.10046.2.1",      // X9.42 DH
  };
  return std::any_of(std::begin(kOthers), std::end(kOthers),
                     [&oid](const char* known) { return oid == known; });
}

// Walks the DER of a whole certificate to its SubjectPublicKeyInfo, judging
// only the framing; nullopt when it is not shaped like one. Only
// CertificateKey's fast path uses it; everything else reads certificates
// through OpenSSL.
std::optional<DerElement> TbsPublicKey(const std::uint8_t* data, std::size_t size) {
  const auto cert = ReadDerElement(data, size);
  if (!cert || cert->tag != kTagSequence || cert->totalBytes != size) return std::nullopt;
  const auto top = DerChildren(*cert);
  if (!top || top->empty() || (*top)[0].tag != kTagSequence) return std::nullopt;
  const auto tbs = DerChildren((*top)[0]);
  if (!tbs) return std::nullopt;
  const std::size_t i = (!tbs->empty() && (*tbs)[0].tag == kTagVersion) ? 1 : 0;
  // serial, signature algorithm, issuer, validity, subject, public key
  if (tbs->size() < i + 6) return std::nullopt;
  const DerElement& serial = (*tbs)[i];
  const DerElement& spki = (*tbs)[i + 5];
  if (serial.tag != kTagInteger || spki.tag != kTagSequence) return std::nullopt;
  return spki;
}

// A certificate context and everything its pointers refer to.
struct CertificateStorage {
  CERT_CONTEXT context{};
  CERT_INFO info{};
  CertificateParts parts;
  std::string oid;
  Bytes parameters;
  Bytes keyBits;
};

BYTE* DataOrNull(Bytes& bytes) { return bytes.empty() ? nullptr : bytes.data(); }

}  // namespace

CK_RV AnnouncedDerLength(const std::uint8_t* data, std::size_t limit, std::size_t& total,
                         Verdict& verdict) {
  if (data[0] != kTagSequence) return Judge(verdict, Verdict::CertificateBadTag);
  DerHeader h;
  if (ReadDerHeader(data, 6, h) != DerHeaderResult::Ok) {
    return Judge(verdict, Verdict::CertificateCorrupt);
  }
  if (h.length > limit || h.headerBytes + h.length > limit) {
    return Judge(verdict, Verdict::CertificateTooLarge);
  }
  total = h.headerBytes + h.length;
  return CKR_OK;
}

CK_RV DecodeCertificate(const std::uint8_t* data, std::size_t size, CertificateParts& out,
                        Verdict& verdict) {
  if (size == 0) return Judge(verdict, Verdict::CertificateShort);
  if (data[0] != kTagSequence) return Judge(verdict, Verdict::CertificateBadTag);
  // The outer header alone tells a cut-short certificate from one with bytes
  // after it; everything else is OpenSSL's to judge.
  DerHeader h;
  switch (ReadDerHeader(data, size, h)) {
    case DerHeaderResult::Short:
      return Judge(verdict, Verdict::CertificateShort);
    case DerHeaderResult::Malformed:
      // indefinite (BER) or absurd
      return Judge(verdict, Verdict::CertificateCorrupt);
    case DerHeaderResult::Ok:
      break;
  }
  if (h.length > size - h.headerBytes) return Judge(verdict, Verdict::CertificateShort);
  const std::size_t total = h.headerBytes + h.length;

  const X509Ptr cert = OpenSslCanonical(data, total);
  ERR_clear_error();
  if (!cert) return Judge(verdict, Verdict::CertificateCorrupt);
  if (total < size) return Judge(verdict, Verdict::CertificateTrailing);

  // Canonical, so OpenSSL's encoding of each field is exactly what the file
  // holds.
  out.serialDer = Encoded(i2d_ASN1_INTEGER, X509_get0_serialNumber(cert.get()));
  out.issuer = Encoded(i2d_X509_NAME, X509_get_issuer_name(cert.get()));
  out.subject = Encoded(i2d_X509_NAME, X509_get_subject_name(cert.get()));
  out.publicKeyInfo = Encoded(i2d_X509_PUBKEY, X509_get_X509_PUBKEY(cert.get()));
  ERR_clear_error();
  // The serial's content octets as they stand (two's complement), not
  // OpenSSL's magnitude and sign.
  const auto serial = ReadDerElement(out.serialDer.data(), out.serialDer.size());
  if (!serial || out.issuer.empty() || out.subject.empty() || out.publicKeyInfo.empty()) {
    return Judge(verdict, Verdict::CertificateCorrupt);
  }
  out.serialValue.assign(serial->content, serial->content + serial->contentBytes);
  out.encoded.assign(data, data + total);
  return CKR_OK;
}

Bytes CertificateLabel(const Bytes& pairLabel, const Bytes& subject) {
  if (!pairLabel.empty()) return pairLabel;
  Bytes label;
  if (subject.empty() || subject.size() > static_cast<std::size_t>(LONG_MAX)) return label;
  const unsigned char* p = subject.data();
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(
      d2i_X509_NAME(nullptr, &p, static_cast<long>(subject.size())), &X509_NAME_free);
  if (!name) {
    ERR_clear_error();
    return label;
  }
  int last = -1;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name.get(), NID_commonName, i)) >= 0;) last = i;
  if (last >= 0) {
    unsigned char* utf8 = nullptr;
    const int len =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name.get(), last)));
    if (len > 0) label.assign(utf8, utf8 + len);
    OPENSSL_free(utf8);
  }
  if (label.empty()) {
    // RFC 2253's flags write RFC 4514's form; characters beyond ASCII stay
    // UTF-8 rather than \XX escapes, so that a person can read them.
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (out && X509_NAME_print_ex(out.get(), name.get(), 0,
                                  XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
      char* data = nullptr;
      const long len = BIO_get_mem_data(out.get(), &data);
      if (len > 0) label.assign(data, data + len);
    }
  }
  ERR_clear_error();
  return label;
}

bool SamePublicKey(const Bytes& a, const Bytes& b) {
  const auto gostA = GostKeyOf(a);
  const auto gostB = GostKeyOf(b);
  if (gostA || gostB) return gostA && gostB && *gostA == *gostB;
  const auto partsA = SplitPublicKeyInfo(a);
  const auto partsB = SplitPublicKeyInfo(b);
  if (!partsA || !partsB) return false;
  if (OpenSslBuiltIn(partsA->oid) || OpenSslBuiltIn(partsB->oid)) {
    const PkeyPtr keyA = DecodePublicKey(a);
    const PkeyPtr keyB = DecodePublicKey(b);
    const bool equal = keyA && keyB && EVP_PKEY_eq(keyA.get(), keyB.get()) == 1;
    ERR_clear_error();
    return equal;
  }
  return partsA->oid == partsB->oid && partsA->parameters == partsB->parameters &&
         partsA->unusedBits == partsB->unusedBits && partsA->keyBits == partsB->keyBits;
}

Bytes CertificateKey(const Bytes& der) {
  // The bytes themselves where they are shaped like a certificate: the one
  // place the layer still walks a certificate by hand, kept because the
  // listing checks every stored certificate's key against its pair's, and
  // OpenSSL's full decoding there would dominate the certified listing
  // (bench/list_bench.cpp; the README's Performance section).
  if (const auto spki = TbsPublicKey(der.data(), der.size())) return WholeElement(*spki);
  Bytes spki;
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return spki;
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert) {
    unsigned char* out = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &out);
    if (len > 0) spki.assign(out, out + len);
    OPENSSL_free(out);
  }
  ERR_clear_error();
  return spki;
}

bool CertificateOfKey(const Bytes& certificate, const Bytes& key) {
  const Bytes spki = CertificateKey(certificate);
  if (spki.empty()) return false;
  // The same bytes are the same key; only a different encoding needs
  // OpenSSL to tell.
  return spki == key || SamePublicKey(spki, key);
}

std::optional<Bytes> BuildPublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info) {
  const CRYPT_OBJID_BLOB& params = info.Algorithm.Parameters;
  const CRYPT_BIT_BLOB& key = info.PublicKey;
  if ((params.cbData != 0 && params.pbData == nullptr) ||
      (key.cbData != 0 && key.pbData == nullptr)) {
    return std::nullopt;
  }
  return BuildSpki(info.Algorithm.pszObjId, params.pbData, params.cbData, key.pbData, key.cbData,
                   key.cUnusedBits);
}

}  // namespace ordavik::crypt::detail

using namespace ordavik::crypt::detail;

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* data, DWORD dataBytes) {
  if ((encoding & X509_ASN_ENCODING) == 0 || (data == nullptr && dataBytes != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto storage = std::make_shared<CertificateStorage>();
  Verdict verdict = Verdict::None;
  if (const CK_RV rv = DecodeCertificate(data, dataBytes, storage->parts, verdict); rv != CKR_OK) {
    SetLastError(CodeFromResult(rv, verdict));
    return nullptr;
  }
  auto key =
      SplitPublicKeyInfo(storage->parts.publicKeyInfo.data(), storage->parts.publicKeyInfo.size());
  if (!key) {
    SetLastError(CRYPT_E_ASN1_CORRUPT);
    return nullptr;
  }
  storage->oid = std::move(key->oid);
  storage->parameters = std::move(key->parameters);
  storage->keyBits = std::move(key->keyBits);

  CertificateParts& parts = storage->parts;
  CERT_INFO& info = storage->info;
  info.SerialNumber = {static_cast<DWORD>(parts.serialValue.size()), DataOrNull(parts.serialValue)};
  info.Issuer = {static_cast<DWORD>(parts.issuer.size()), DataOrNull(parts.issuer)};
  info.Subject = {static_cast<DWORD>(parts.subject.size()), DataOrNull(parts.subject)};
  info.SubjectPublicKeyInfo.Algorithm.pszObjId = storage->oid.data();
  info.SubjectPublicKeyInfo.Algorithm.Parameters = {static_cast<DWORD>(storage->parameters.size()),
                                                    DataOrNull(storage->parameters)};
  info.SubjectPublicKeyInfo.PublicKey = {static_cast<DWORD>(storage->keyBits.size()),
                                         DataOrNull(storage->keyBits), key->unusedBits};

  CERT_CONTEXT& context = storage->context;
  context.dwCertEncodingType = encoding;
  context.pbCertEncoded = parts.encoded.data();
  context.cbCertEncoded = static_cast<DWORD>(parts.encoded.size());
  context.pCertInfo = &info;
  context.hCertStore = nullptr;

  auto lock = LockCryptLayer();
  PCCERT_CONTEXT result = &storage->context;
  RegisterCertificate(result, std::move(storage));
  return result;
}

BOOL CertComparePublicKeyInfo(DWORD /*encoding*/, const CERT_PUBLIC_KEY_INFO* a,
                              const CERT_PUBLIC_KEY_INFO* b) {
  if (a == nullptr || b == nullptr) return FALSE;
  const auto derA = BuildPublicKeyInfo(*a);
  const auto derB = BuildPublicKeyInfo(*b);
  if (!derA || !derB) return FALSE;
  return SamePublicKey(*derA, *derB) ? TRUE : FALSE;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT cert) {
  if (cert == nullptr) return TRUE;
  auto lock = LockCryptLayer();
  if (!ReleaseCertificate(cert)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
