// SPDX-License-Identifier: Apache-2.0
// A key pair's public key as the crypt layer builds it from the attributes
// its reads of the key objects kept.
// Nothing outside platform/crypt/ includes this header.
#pragma once

#include "platform/crypt/der.h"
#include "platform/crypt/failure.h"
#include "platform/crypt/index.h"
#include "platform/crypt/pkcs11.h"

namespace ordavik::crypt::detail {

// How a SubjectPublicKeyInfo is put together from a key's attributes:
// checked and encoded by OpenSSL, or assembled from the attribute bytes as
// they are (cheap, unchecked: good for telling that a certificate holds
// exactly these bytes, nothing more).
enum class KeyForm { Canonical, AsStored };

// Which of a key object's attributes may make its public key: any public one
// (a public key object's), or only those holding the key's own public value,
// CKA_PUBLIC_KEY_INFO and the RSA modulus and exponent (a private key
// object's: its EC parameters name no point, its GOST CKA_VALUE is the secret).
enum class KeySource { AnyAttribute, OwnValueOnly };

// The SubjectPublicKeyInfo the attributes in `values` make: CKA_PUBLIC_KEY_INFO
// where the token filled it, else built from the key's public attributes (RSA
// modulus and exponent; from KeySource::AnyAttribute also EC and EdDSA
// parameters and point, and a public key object's GOST value), in `form`;
// `knownType` is the pair's CKA_KEY_TYPE when known, else
// CK_UNAVAILABLE_INFORMATION. Empty when they make none. No token call.
Bytes PublicKeyInfoOf(const KeyValues& values, CK_KEY_TYPE knownType, KeySource source,
                      KeyForm form);

// True for the key types whose public key the layer can build from their
// attributes (RSA, EC, EdDSA, GOST R 34.10).
bool KeyTypeSupported(CK_KEY_TYPE type);

// The pair's public key from the key attributes its read kept
// (pair.privateValues, pair.publicValues), without a token call: the private
// key's own public value where the token shows it (CKA_PUBLIC_KEY_INFO, RSA
// modulus and exponent), else the key its public key objects agree on.
// Settled once per pair (OpenSSL's decoding is the costly part) and kept in
// pair.settled.
PairKey SettleKnownPairKey(const KeyPair& pair);

// The pair's key as the token stores it, for what needs only its algorithm
// and size (the OIDs and the modulus): the settled key where the pair was
// settled, else the private key's own public value or the one public key
// object's, as stored, without OpenSSL; else the settled key. Empty when the
// pair's key is not known (none can be built, or it is ambiguous).
Bytes PairKeyForItsAlgorithm(const KeyPair& pair);

// The pair's public key for a write or an export (SettleKnownPairKey), without
// a token call: CKR_OK with `spki` filled, or a verdict: PairAmbiguous when
// its public key objects disagree (any answer could put a certificate on the
// wrong key), KeyUnreadable or AlgorithmUnsupported (by the pair's key type)
// when no key can be built.
CK_RV KnownPairKey(const KeyPair& pair, Bytes& spki, Verdict& verdict);

}  // namespace ordavik::crypt::detail
