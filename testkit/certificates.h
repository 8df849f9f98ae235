// SPDX-License-Identifier: Apache-2.0
// The kit's keys and certificates, made with OpenSSL, for its token builder
// (token.cpp). Nothing here knows PKCS#11: a key comes back as the values its
// key objects hold, a certificate as DER.
//
// GOST keys are encoded here by hand, DER byte by byte, and never through
// the crypt layer's own GOST code nor an OpenSSL engine: the kit is an oracle
// that reads nothing the layer under test writes, so a test cannot pass
// because both sides share one mistake.
#pragma once

#include <cstddef>
#include <string>

#include "testkit/token.h"

namespace ordavik::testkit::detail {

// The values of a fresh key pair as PKCS#11 key objects hold them. Only the
// fields of the key's kind are filled: RSA the modulus to the coefficient,
// EC P-256 and Ed25519 the curve's DER OID, the public point as a DER OCTET
// STRING (CKA_EC_POINT) and the private value.
struct KeyValues {
  Bytes publicKeyInfo;  // DER SubjectPublicKeyInfo
  Bytes modulus, publicExponent, privateExponent, prime1, prime2, exponent1, exponent2, coefficient;
  Bytes ecParams, ecPoint, privateValue;
};

// A fresh key of `alg` (RSA, EC P-256 or Ed25519). Throws std::runtime_error
// for a GOST kind (see MakeGost) or when OpenSSL fails.
KeyValues MakeKey(KeyAlg alg);

// Whether `alg` is one of the GOST kinds, which MakeGost makes.
bool IsGost(KeyAlg alg);

// A GOST public key as the kit stores it and as its certificate carries it.
struct GostParts {
  Bytes value;     // CKA_VALUE of the public key
  Bytes paramSet;  // CKA_GOSTR3410_PARAMS
  Bytes digest;    // CKA_GOSTR3411_PARAMS
  Bytes spki;      // the SubjectPublicKeyInfo a certificate for it holds
};

// The GOST key `pair` asks for: its gostValue (else random) under its
// gostParamSet (else the kind's own set), the digest named in the key's
// parameters where the set calls for it. Throws std::runtime_error when
// pair.alg is no GOST kind.
GostParts MakeGost(const PairLayout& pair);

// `size` random bytes. Throws std::runtime_error when OpenSSL has none.
Bytes RandomBytes(std::size_t size);

// A DER certificate for `publicKeyInfo`, as TokenDir::IssueCertificate
// describes it. Throws std::runtime_error when the key does not decode.
Bytes CertificateFor(const Bytes& publicKeyInfo, const SubjectName& subject,
                     const CertificateShape& shape = {});

// The test CA's own certificate (TokenDir::TestCaCertificate).
Bytes CaCertificate();

// The DER of the fields a PKCS#11 certificate object repeats from its
// certificate: CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER.
struct CertificateFields {
  Bytes subject, issuer, serialNumber;
};
// Throws std::runtime_error when `der` is no certificate.
CertificateFields FieldsOf(const Bytes& der);

}  // namespace ordavik::testkit::detail
