// Certificate contexts and public-key comparison over OpenSSL.
#include "platform/crypt/certificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/crypt/internal.h"
#include "platform/win32/codes.h"

namespace ordavik::crypt::detail {

namespace {

// Children of a constructed element, in order; nullopt when one is malformed
// or they do not fill the content exactly.
std::optional<std::vector<DerElement>> Children(const DerElement& parent) {
  std::vector<DerElement> children;
  std::size_t pos = 0;
  while (pos < parent.contentBytes) {
    auto child = ReadDerElement(parent.content + pos, parent.contentBytes - pos);
    if (!child) return std::nullopt;
    children.push_back(*child);
    pos += child->totalBytes;
  }
  return children;
}

DerBytes WholeElement(const DerElement& e) {
  const std::uint8_t* start = e.content - (e.totalBytes - e.contentBytes);
  return DerBytes(start, start + e.totalBytes);
}

// Dotted text of an OID's content octets; nullopt for a malformed one (empty,
// unterminated, non-minimal arcs, arcs beyond 64 bits).
std::optional<std::string> OidToText(const std::uint8_t* content, std::size_t size) {
  if (size == 0) return std::nullopt;
  std::string text;
  std::size_t pos = 0;
  bool first = true;
  while (pos < size) {
    if (content[pos] == 0x80) return std::nullopt;  // leading zero group
    std::uint64_t value = 0;
    for (;;) {
      if (pos >= size) return std::nullopt;
      if (value > (UINT64_MAX >> 7)) return std::nullopt;
      const std::uint8_t b = content[pos++];
      value = (value << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    if (first) {
      const std::uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
      text = std::to_string(top) + "." + std::to_string(value - top * 40);
      first = false;
    } else {
      text += "." + std::to_string(value);
    }
  }
  return text;
}

// Content octets of the OID in dotted text; nullopt when it is not one.
std::optional<DerBytes> OidFromText(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::vector<std::uint64_t> arcs;
  const char* p = text;
  for (;;) {
    if (*p < '0' || *p > '9') return std::nullopt;
    if (*p == '0' && p[1] >= '0' && p[1] <= '9') return std::nullopt;
    std::uint64_t value = 0;
    while (*p >= '0' && *p <= '9') {
      const auto digit = static_cast<std::uint64_t>(*p - '0');
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++p;
    }
    arcs.push_back(value);
    if (*p == '\0') break;
    if (*p != '.') return std::nullopt;
    ++p;
  }
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return std::nullopt;
  if (arcs[1] > UINT64_MAX - 80) return std::nullopt;
  DerBytes out;
  auto encode = [&out](std::uint64_t value) {
    std::uint8_t groups[10];
    int n = 0;
    do {
      groups[n++] = static_cast<std::uint8_t>(value & 0x7F);
      value >>= 7;
    } while (value != 0);
    while (n > 1) out.push_back(static_cast<std::uint8_t>(groups[--n] | 0x80));
    out.push_back(groups[0]);
  };
  encode(arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) encode(arcs[i]);
  return out;
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// OpenSSL's strict reading of the DER (DecodeCertificate's checks other than
// the outer header). True when OpenSSL decodes all of it and its own fresh
// encoding gives the same bytes back.
bool OpenSslAcceptsCanonical(const std::uint8_t* data, std::size_t size) {
  if (size > static_cast<std::size_t>(LONG_MAX)) return false;
  const unsigned char* p = data;
  std::unique_ptr<X509, X509Deleter> cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  if (!cert || p != data + size) return false;
  // d2i_X509 keeps the TBS bytes it read; mark them stale so the encoding
  // below is made from the decoded fields.
  if (i2d_re_X509_tbs(cert.get(), nullptr) <= 0) return false;
  unsigned char* again = nullptr;
  const int len = i2d_X509(cert.get(), &again);
  const bool same =
      len > 0 && static_cast<std::size_t>(len) == size && std::memcmp(again, data, size) == 0;
  OPENSSL_free(again);
  return same;
}

PkeyPtr DecodePublicKey(const DerBytes& spki) {
  const unsigned char* p = spki.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (key && p != spki.data() + spki.size()) key.reset();
  return key;
}

// True when no OpenSSL provider offers key management for the algorithm.
bool UnknownAlgorithm(const std::string& oid) {
  EVP_KEYMGMT* mgmt = EVP_KEYMGMT_fetch(nullptr, oid.c_str(), nullptr);
  if (mgmt == nullptr) return true;
  EVP_KEYMGMT_free(mgmt);
  return false;
}

// The fields of a certificate's TBSCertificate the layer reads.
struct Tbs {
  DerElement serial, issuer, subject, spki;
};

// Walks the DER of a whole certificate to its TBS fields, judging only their
// framing; nullopt when it is not shaped like one.
std::optional<Tbs> TbsFields(const std::uint8_t* data, std::size_t size) {
  const auto cert = ReadDerElement(data, size);
  if (!cert || cert->tag != kTagSequence || cert->totalBytes != size) return std::nullopt;
  const auto top = Children(*cert);
  if (!top || top->empty() || (*top)[0].tag != kTagSequence) return std::nullopt;
  const auto tbs = Children((*top)[0]);
  if (!tbs) return std::nullopt;
  const std::size_t i = (!tbs->empty() && (*tbs)[0].tag == kTagVersion) ? 1 : 0;
  // serial, signature algorithm, issuer, validity, subject, public key
  if (tbs->size() < i + 6) return std::nullopt;
  Tbs fields{(*tbs)[i], (*tbs)[i + 2], (*tbs)[i + 4], (*tbs)[i + 5]};
  if (fields.serial.tag != kTagInteger || fields.spki.tag != kTagSequence) return std::nullopt;
  return fields;
}

// A certificate context and everything its pointers refer to.
struct CertificateStorage {
  CERT_CONTEXT context{};
  CERT_INFO info{};
  CertificateParts parts;
  std::string oid;
  DerBytes parameters;
  DerBytes keyBits;
};

BYTE* DataOrNull(DerBytes& bytes) { return bytes.empty() ? nullptr : bytes.data(); }

}  // namespace

std::optional<DerElement> ReadDerElement(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < 2) return std::nullopt;
  DerElement e;
  e.tag = data[0];
  std::size_t header = 2;
  std::size_t length = data[1];
  if (length & 0x80) {
    const std::size_t n = length & 0x7F;
    if (n == 0 || n > 4 || size < 2 + n) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | data[2 + i];
    header += n;
  }
  if (length > size - header) return std::nullopt;
  e.content = data + header;
  e.contentBytes = length;
  e.totalBytes = header + length;
  return e;
}

DWORD AnnouncedDerLength(const std::uint8_t* data, std::size_t limit, std::size_t* total) {
  if (data[0] != kTagSequence) return CRYPT_E_ASN1_BADTAG;
  std::size_t header = 2;
  std::size_t length = data[1];
  if (length & 0x80) {
    const std::size_t n = length & 0x7F;
    if (n == 0 || n > 4) return CRYPT_E_ASN1_CORRUPT;
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | data[2 + i];
    header += n;
  }
  if (length > limit || header + length > limit) return ERROR_FILE_TOO_LARGE;
  *total = header + length;
  return ERROR_SUCCESS;
}

DWORD DecodeCertificate(const std::uint8_t* data, std::size_t size, CertificateParts& out) {
  if (size == 0) return CRYPT_E_ASN1_EOD;
  if (data[0] != kTagSequence) return CRYPT_E_ASN1_BADTAG;
  // The outer header alone tells a cut-short certificate from one with bytes
  // after it; everything else is OpenSSL's to judge.
  if (size < 2) return CRYPT_E_ASN1_EOD;
  const std::size_t lengthByte = data[1];
  std::size_t header = 2;
  std::size_t length = lengthByte;
  if (lengthByte & 0x80) {
    const std::size_t n = lengthByte & 0x7F;
    if (n == 0 || n > 4) return CRYPT_E_ASN1_CORRUPT;  // indefinite (BER) or absurd
    if (size < 2 + n) return CRYPT_E_ASN1_EOD;
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | data[2 + i];
    header += n;
  }
  if (length > size - header) return CRYPT_E_ASN1_EOD;
  const std::size_t total = header + length;

  const bool accepted = OpenSslAcceptsCanonical(data, total);
  ERR_clear_error();
  if (!accepted) return CRYPT_E_ASN1_CORRUPT;
  if (total < size) return CRYPT_E_ASN1_NOEOD;

  // Canonical and accepted by OpenSSL: the fields are taken from the bytes
  // themselves, so every blob is exactly what the file holds.
  const auto fields = TbsFields(data, total);
  if (!fields) return CRYPT_E_ASN1_CORRUPT;
  const DerElement& serial = fields->serial;
  const DerElement& issuer = fields->issuer;
  const DerElement& subject = fields->subject;
  const DerElement& spki = fields->spki;

  out.encoded.assign(data, data + total);
  out.serialDer = WholeElement(serial);
  out.serialValue.assign(serial.content, serial.content + serial.contentBytes);
  out.issuer = WholeElement(issuer);
  out.subject = WholeElement(subject);
  out.publicKeyInfo = WholeElement(spki);
  return ERROR_SUCCESS;
}

std::optional<PublicKeyInfoParts> SplitPublicKeyInfo(const std::uint8_t* data, std::size_t size) {
  const auto outer = ReadDerElement(data, size);
  if (!outer || outer->tag != kTagSequence || outer->totalBytes != size) return std::nullopt;
  const auto fields = Children(*outer);
  if (!fields || fields->size() != 2) return std::nullopt;
  const DerElement& algorithm = (*fields)[0];
  const DerElement& key = (*fields)[1];
  if (algorithm.tag != kTagSequence || key.tag != kTagBitString || key.contentBytes < 1 ||
      key.content[0] > 7) {
    return std::nullopt;
  }
  const auto oid = ReadDerElement(algorithm.content, algorithm.contentBytes);
  if (!oid || oid->tag != kTagOid) return std::nullopt;
  auto text = OidToText(oid->content, oid->contentBytes);
  if (!text) return std::nullopt;
  PublicKeyInfoParts parts;
  parts.oid = std::move(*text);
  parts.parameters.assign(algorithm.content + oid->totalBytes,
                          algorithm.content + algorithm.contentBytes);
  parts.unusedBits = key.content[0];
  parts.keyBits.assign(key.content + 1, key.content + key.contentBytes);
  return parts;
}

void AppendDerLength(DerBytes& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
    return;
  }
  std::uint8_t bytes[sizeof(std::size_t)];
  int n = 0;
  while (length != 0) {
    bytes[n++] = static_cast<std::uint8_t>(length & 0xFF);
    length >>= 8;
  }
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  while (n > 0) out.push_back(bytes[--n]);
}

void AppendDerElement(DerBytes& out, std::uint8_t tag, const std::uint8_t* content,
                      std::size_t contentBytes) {
  out.push_back(tag);
  AppendDerLength(out, contentBytes);
  if (contentBytes != 0) out.insert(out.end(), content, content + contentBytes);
}

bool SamePublicKey(const DerBytes& a, const DerBytes& b) {
  const PkeyPtr keyA = DecodePublicKey(a);
  const PkeyPtr keyB = DecodePublicKey(b);
  bool equal = false;
  if (keyA && keyB) {
    equal = EVP_PKEY_eq(keyA.get(), keyB.get()) == 1;
  } else if (!keyA && !keyB) {
    // Neither decodes: only keys of an algorithm OpenSSL does not know can
    // still be told equal, and then only byte for byte.
    const auto partsA = SplitPublicKeyInfo(a.data(), a.size());
    const auto partsB = SplitPublicKeyInfo(b.data(), b.size());
    equal = partsA && partsB && partsA->oid == partsB->oid &&
            partsA->parameters == partsB->parameters && partsA->unusedBits == partsB->unusedBits &&
            partsA->keyBits == partsB->keyBits && UnknownAlgorithm(partsA->oid);
  }
  ERR_clear_error();
  return equal;
}

DerBytes CertificateKey(const DerBytes& der) {
  // The bytes themselves where they are shaped like a certificate: walking
  // them costs far less than OpenSSL's full decoding, which a listing would
  // otherwise pay for every certificate on the token.
  if (const auto fields = TbsFields(der.data(), der.size())) return WholeElement(fields->spki);
  DerBytes spki;
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return spki;
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Deleter> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert) {
    unsigned char* out = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &out);
    if (len > 0) spki.assign(out, out + len);
    OPENSSL_free(out);
  }
  ERR_clear_error();
  return spki;
}

bool CertificateOfKey(const DerBytes& certificate, const DerBytes& key) {
  const DerBytes spki = CertificateKey(certificate);
  if (spki.empty()) return false;
  // The same bytes are the same key; only a different encoding needs
  // OpenSSL to tell.
  return spki == key || SamePublicKey(spki, key);
}

std::optional<DerBytes> BuildPublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info) {
  const auto oid = OidFromText(info.Algorithm.pszObjId);
  if (!oid) return std::nullopt;
  const CRYPT_OBJID_BLOB& params = info.Algorithm.Parameters;
  const CRYPT_BIT_BLOB& key = info.PublicKey;
  if ((params.cbData != 0 && params.pbData == nullptr) ||
      (key.cbData != 0 && key.pbData == nullptr) || key.cUnusedBits > 7) {
    return std::nullopt;
  }
  DerBytes algorithm;
  AppendDerElement(algorithm, kTagOid, oid->data(), oid->size());
  if (params.cbData != 0)
    algorithm.insert(algorithm.end(), params.pbData, params.pbData + params.cbData);
  DerBytes bits;
  bits.push_back(static_cast<std::uint8_t>(key.cUnusedBits));
  if (key.cbData != 0) bits.insert(bits.end(), key.pbData, key.pbData + key.cbData);
  DerBytes body;
  AppendDerElement(body, kTagSequence, algorithm.data(), algorithm.size());
  AppendDerElement(body, kTagBitString, bits.data(), bits.size());
  DerBytes spki;
  AppendDerElement(spki, kTagSequence, body.data(), body.size());
  return spki;
}

}  // namespace ordavik::crypt::detail

using namespace ordavik::crypt::detail;

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* data, DWORD dataBytes) {
  if ((encoding & X509_ASN_ENCODING) == 0 || (data == nullptr && dataBytes != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto storage = std::make_shared<CertificateStorage>();
  const DWORD code = DecodeCertificate(data, dataBytes, storage->parts);
  if (code != ERROR_SUCCESS) {
    SetLastError(code);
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

  auto lock = LockKeyStore();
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
  auto lock = LockKeyStore();
  if (!ReleaseCertificate(cert)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
