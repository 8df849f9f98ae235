// SPDX-License-Identifier: Apache-2.0
// Certificate decoding and public-key comparison, shared by the crypt
// layer's source files (certificate, index, public_key and store).
// Nothing outside platform/crypt/ includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypt/der.h"
#include "platform/crypt/failure.h"
#include "platform/crypt/pkcs11.h"
#include "platform/crypt/wincrypt.h"

namespace ordavik::crypt::detail {

// The parts of a decoded certificate the layer stores and compares. Owns its
// bytes.
struct CertificateParts {
  Bytes encoded;        // the certificate's DER, exactly as given
  Bytes serialDer;      // the serial number as a DER INTEGER (tag and length)
  Bytes serialValue;    // its content octets
  Bytes issuer;         // DER of the issuer name
  Bytes subject;        // DER of the subject name
  Bytes publicKeyInfo;  // DER of the SubjectPublicKeyInfo
};

// Decodes exactly one canonical DER X.509 certificate occupying all of
// [data, data + size). CKR_OK with `out` filled, or kCkrVerdict with
// `verdict` one of CertificateShort (empty, or the certificate runs past the
// data), CertificateBadTag (first byte not a SEQUENCE tag),
// CertificateTrailing (a certificate followed by further bytes),
// CertificateCorrupt (anything else, BER and other non-canonical encodings
// included). Leaves OpenSSL's error queue empty.
CK_RV DecodeCertificate(const std::uint8_t* data, std::size_t size, CertificateParts& out,
                        Verdict& verdict);

// The total length (header + content) a DER SEQUENCE at `data` announces,
// reading at most its header (1 + 5 bytes). Used where a certificate comes
// without a byte count. CKR_OK with `total` filled, or kCkrVerdict with
// `verdict` CertificateBadTag (not a SEQUENCE), CertificateCorrupt
// (indefinite length, or a length in more than 4 bytes) or
// CertificateTooLarge (a well-formed length of more than `limit` bytes in
// all).
CK_RV AnnouncedDerLength(const std::uint8_t* data, std::size_t limit, std::size_t& total,
                         Verdict& verdict);

// The label a stored certificate gets, so that NSS and PKCS#11 tools can name
// it: `pairLabel` when it is not empty; else the common name of the subject
// name `subject` (DER) in UTF-8, the most specific (last) one where there are
// several; else, when it has no non-empty common name, the whole subject as
// one RFC 4514 line (UTF-8, most specific first). Empty only when the subject
// is empty or cannot be read.
Bytes CertificateLabel(const Bytes& pairLabel, const Bytes& subject);

// True when two SubjectPublicKeyInfo DER encodings hold the same key, by the
// rule of CertComparePublicKeyInfo.
bool SamePublicKey(const Bytes& a, const Bytes& b);

// The SubjectPublicKeyInfo DER of the X.509 certificate `der`, read leniently
// (certificates already on a token may come from any tool); empty when it
// cannot be read.
Bytes CertificateKey(const Bytes& der);

// True when the X.509 certificate `certificate` is for the public key `key`
// (SubjectPublicKeyInfo DER): what decides whether a certificate object is a
// pair's.
bool CertificateOfKey(const Bytes& certificate, const Bytes& key);

// The SubjectPublicKeyInfo DER a CERT_PUBLIC_KEY_INFO describes; nullopt when
// its OID is not a valid dotted OID or a pointer is null with a non-zero size.
std::optional<Bytes> BuildPublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info);

}  // namespace ordavik::crypt::detail
