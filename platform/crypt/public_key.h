// SPDX-License-Identifier: Apache-2.0
// A key pair's public key as the crypt layer builds it from the attributes
// its reads of the key objects kept.
// Nothing outside platform/crypt/ includes this header.
#pragma once

#include <optional>
#include <span>
#include <string>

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

// An algorithm a SubjectPublicKeyInfo names: its OID (dotted) and its name.
struct KeyAlgorithm {
  const char* oid;
  const char* name;
};

// One row per key type the layer reads, all it knows of the type: the
// attributes its key objects carry, which its public key is built from and
// how, and the algorithm OIDs of the SubjectPublicKeyInfo it makes.
struct KeyTypeRow {
  CK_KEY_TYPE type;
  // What its public and its private key objects carry, which no conforming
  // module leaves out (an attribute that came back without a value may only
  // have been too long for its first buffer).
  std::span<const CK_ATTRIBUTE_TYPE> onPublicKey;
  std::span<const CK_ATTRIBUTE_TYPE> onPrivateKey;
  // OwnValueOnly: the attributes it is built from hold the key's own public
  // value, so a private key object's make it too.
  KeySource source;
  std::optional<Bytes> (*build)(const KeyValues& values, CK_KEY_TYPE type, KeyForm form);
  // The algorithms its SubjectPublicKeyInfo names, each with the name a
  // listing shows for it.
  std::span<const KeyAlgorithm> algorithms;
  // Whether OpenSSL's default provider always has its algorithms (and so
  // compares its keys whatever the encoding); else they are compared byte by
  // byte, so that no engine or provider the machine loads changes an answer.
  bool openSslBuiltIn;
};

// The rows: RSA, EC, EdDSA, GOST R 34.10 (2001 and 2012-256 under
// CKK_GOSTR3410, 2012-512 under TC26's own type).
std::span<const KeyTypeRow> KeyTypeRows();

// The row of `type`; null for a type the layer reads no key of.
const KeyTypeRow* KeyTypeRowOf(CK_KEY_TYPE type);

// The name of the algorithm `oid` (dotted) as its key type's row gives it
// ("RSA", "EC", "Ed25519", "GOST R 34.10-2012 256"); null for an algorithm
// of no key type the layer reads.
const char* KeyAlgorithmName(const std::string& oid);

// True for the key types whose public key the layer can build from their
// attributes (those with a row).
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
