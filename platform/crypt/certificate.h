// Certificate decoding and SubjectPublicKeyInfo handling shared by the
// key-store layer's source files (certificate, export and store). Nothing
// outside platform/crypt/ includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypt/wincrypt.h"

namespace ordavik::crypt::detail {

// DER tags the decoder and the key builder meet.
inline constexpr std::uint8_t kTagInteger = 0x02;
inline constexpr std::uint8_t kTagBitString = 0x03;
inline constexpr std::uint8_t kTagOctetString = 0x04;
inline constexpr std::uint8_t kTagOid = 0x06;
inline constexpr std::uint8_t kTagPrintableString = 0x13;
inline constexpr std::uint8_t kTagSequence = 0x30;
inline constexpr std::uint8_t kTagVersion = 0xA0;

using DerBytes = std::vector<std::uint8_t>;

// One DER element (tag, length, content) inside a buffer the caller owns.
struct DerElement {
  std::uint8_t tag = 0;
  const std::uint8_t* content = nullptr;
  std::size_t contentBytes = 0;
  std::size_t totalBytes = 0;  // header + content
};

// Reads the element at the start of [data, data + size): a one-byte tag and a
// definite length in short or long form (up to 4 length bytes). nullopt when
// the header is cut short, the length is indefinite or the content runs past
// the buffer. Does not insist on the shortest length form.
std::optional<DerElement> ReadDerElement(const std::uint8_t* data, std::size_t size);

// The parts of a decoded certificate the layer stores and compares. Owns its
// bytes.
struct CertificateParts {
  DerBytes encoded;        // the certificate's DER, exactly as given
  DerBytes serialDer;      // the serial number as a DER INTEGER (tag and length)
  DerBytes serialValue;    // its content octets
  DerBytes issuer;         // DER of the issuer name
  DerBytes subject;        // DER of the subject name
  DerBytes publicKeyInfo;  // DER of the SubjectPublicKeyInfo
};

// Decodes exactly one canonical DER X.509 certificate occupying all of
// [data, data + size). Returns ERROR_SUCCESS and fills `out`, or one of
// CRYPT_E_ASN1_EOD (empty, or the certificate runs past the data),
// CRYPT_E_ASN1_BADTAG (first byte not a SEQUENCE tag), CRYPT_E_ASN1_NOEOD (a
// certificate followed by further bytes), CRYPT_E_ASN1_CORRUPT (anything
// else, BER and other non-canonical encodings included). Leaves OpenSSL's
// error queue empty.
DWORD DecodeCertificate(const std::uint8_t* data, std::size_t size, CertificateParts& out);

// The total length (header + content) a DER SEQUENCE at `data` announces,
// reading at most its header (1 + 5 bytes). Used where a certificate comes
// without a byte count. Returns ERROR_SUCCESS, CRYPT_E_ASN1_BADTAG (not a
// SEQUENCE), CRYPT_E_ASN1_CORRUPT (indefinite length, or a length in more
// than 4 bytes), or ERROR_FILE_TOO_LARGE (a well-formed length of more than
// `limit` bytes in all).
DWORD AnnouncedDerLength(const std::uint8_t* data, std::size_t limit, std::size_t* total);

// A SubjectPublicKeyInfo split into the fields of CERT_PUBLIC_KEY_INFO.
struct PublicKeyInfoParts {
  std::string oid;      // dotted
  DerBytes parameters;  // DER of the parameters, empty when absent
  DerBytes keyBits;
  DWORD unusedBits = 0;
};

// Splits SubjectPublicKeyInfo DER (all of it, nothing after); nullopt when it
// is not SEQUENCE { SEQUENCE { OID, [params] }, BIT STRING }.
std::optional<PublicKeyInfoParts> SplitPublicKeyInfo(const std::uint8_t* data, std::size_t size);

// The SubjectPublicKeyInfo DER a CERT_PUBLIC_KEY_INFO describes; nullopt when
// its OID is not a valid dotted OID or a pointer is null with a non-zero size.
std::optional<DerBytes> BuildPublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info);

// Appends a DER length to `out`.
void AppendDerLength(DerBytes& out, std::size_t length);
// Appends a whole element: tag, length, content.
void AppendDerElement(DerBytes& out, std::uint8_t tag, const std::uint8_t* content,
                      std::size_t contentBytes);

}  // namespace ordavik::crypt::detail
