// SPDX-License-Identifier: Apache-2.0
// GOST R 34.10 public keys (2001, 2012 with 256 and 512 bits): their
// SubjectPublicKeyInfo from a token's key attributes, and what makes two of
// them the same key. Handled here byte by byte rather than by OpenSSL, which
// knows these algorithms only when the machine's configuration happens to
// load a GOST engine or provider; the answers must not depend on that.
// Nothing outside platform/crypt/ includes this header but the tests of its
// parts (tests/platform/crypt/*_test.cpp on data/).
#pragma once

#include <optional>
#include <string>

#include "platform/crypt/der.h"
#include "platform/crypt/pkcs11.h"

namespace ordavik::crypt::detail {

// The vendor range of TC26's PKCS#11 extensions for the GOST algorithms
// (NSSCK_VENDOR_PKCS11_RU_TEAM in their header and OpenSC's), and its key type
// of GOST R 34.10-2012 512-bit keys, which p11-kit's header does not name
// (CKK_GOSTR3410 there is 0x30, for 2001 and 2012-256).
inline constexpr CK_ULONG kTc26VendorBase = CKK_VENDOR_DEFINED | 0x54321000UL;
inline constexpr CK_KEY_TYPE kCkkGostR3410_512 = kTc26VendorBase | 0x003UL;

// True for the key types this file builds keys of.
bool IsGostKeyType(CK_KEY_TYPE type);

// The SubjectPublicKeyInfo DER of a GOST public key object: `type` its
// CKA_KEY_TYPE, `value` its CKA_VALUE (X||Y little-endian), `params3410` and
// `params3411` its CKA_GOSTR3410_PARAMS and CKA_GOSTR3411_PARAMS (each a DER
// OID). Which key it is:
//  - a 2012 512-bit key for kCkkGostR3410_512, and for CKK_GOSTR3410 on a
//    512-bit parameter set (1.2.643.7.1.2.1.2.x), as SoftHSM2 stores one: a
//    128-byte value on a 512-bit set, CKA_GOSTR3411_PARAMS not looked at, the
//    two forms giving the same bytes;
//  - else, for CKK_GOSTR3410, a 64-byte value, 2001 or 2012-256 after
//    CKA_GOSTR3411_PARAMS.
// The algorithm OID, a parameter SEQUENCE (parameter set, and the digest OID
// for 2001 and for 2012-256 keys of a CryptoPro parameter set) and a BIT
// STRING holding an OCTET STRING of the value. nullopt when the attributes do
// not make such a key, a value whose length does not fit its parameter set
// (or the vendor type on a set that is not 512-bit) included.
std::optional<Bytes> GostPublicKeyInfo(CK_KEY_TYPE type, const Bytes& value,
                                       const Bytes& params3410, const Bytes& params3411);

// What makes a GOST key: its algorithm, its parameter set and its bytes. The
// digest OID and 2001's encryption parameter set, which encoders put in or
// leave out, are not part of it.
struct GostKey {
  std::string algorithm;  // dotted OID
  Bytes paramSet;         // the parameter set OID's content octets
  Bytes value;            // the key's octets
  bool operator==(const GostKey&) const = default;
};

// The GOST key a SubjectPublicKeyInfo holds; nullopt when it holds no GOST
// key (another algorithm, or a GOST one that is malformed).
std::optional<GostKey> GostKeyOf(const Bytes& spki);

// True when `oid` (dotted) is a GOST R 34.10 public key algorithm.
bool IsGostAlgorithm(const std::string& oid);

}  // namespace ordavik::crypt::detail
