// A key pair's public key as the crypt layer reads it from the token's key
// objects.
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

// The SubjectPublicKeyInfo DER `object` stands for: CKA_PUBLIC_KEY_INFO where
// the token fills it, else built from the key's public attributes (RSA
// modulus and exponent; from KeySource::AnyAttribute, also EC and EdDSA
// parameters and point, and a public key object's GOST value) in `form`. `knownType` is the
// CKA_KEY_TYPE when already read, else CK_UNAVAILABLE_INFORMATION. CKR_OK with `spki` empty when
// the object gives nothing a key can be built from (an unsupported type, a private key without its
// public value); any other result as the module gave it (CKR_OBJECT_HANDLE_INVALID when the object
// is gone).
CK_RV ReadPublicKeyInfo(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_KEY_TYPE knownType, KeySource source, Bytes& spki,
                        KeyForm form = KeyForm::Canonical);

// The SubjectPublicKeyInfo the attributes in `values` make, as
// ReadPublicKeyInfo builds it from those it reads (a GOST key's only from a
// public key object's); empty when they make none. No token call.
Bytes PublicKeyInfoOf(const KeyValues& values, CK_KEY_TYPE knownType, KeySource source,
                      KeyForm form);

// True for the key types whose public key the layer can build from their
// attributes (RSA, EC, EdDSA, GOST R 34.10).
bool KeyTypeSupported(CK_KEY_TYPE type);

// Which public key a pair has.
struct PairKey {
  enum class State {
    Unknown,    // no object gives a key the layer can build
    Settled,    // `spki` is the pair's
    Ambiguous,  // public key objects disagree and the private key does not settle it
  };
  State state = State::Unknown;
  Bytes spki;
};

// The pair's public key: the private key's own public value where the token
// shows it (CKA_PUBLIC_KEY_INFO, RSA modulus and exponent), else the key its
// public key objects agree on. CKR_OK with `out` filled, or the first failing
// read's result.
CK_RV SettlePairKey(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const KeyPair& pair,
                    PairKey& out);

// SettlePairKey's answer from the key attributes the snapshot read and kept
// (pair.privateValues, pair.publicValues), without a token call.
PairKey SettleKnownPairKey(const KeyPair& pair);

// The pair's public key for a write or an export: CKR_OK with `spki` filled,
// the first failing read's result, or a verdict: PairGone when a key object
// has vanished, PairAmbiguous when its public key objects disagree (any
// answer could put a certificate on the wrong key), KeyUnreadable or
// AlgorithmUnsupported (by the pair's key type) when no key can be built.
CK_RV ReadPairKey(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const KeyPair& pair, Bytes& spki,
                  Verdict& verdict);

// ReadPairKey's answer from the key attributes the pair's read kept
// (SettleKnownPairKey), without a token call: CKR_OK with `spki` filled, or
// the verdict PairAmbiguous, KeyUnreadable or AlgorithmUnsupported.
CK_RV KnownPairKey(const KeyPair& pair, Bytes& spki, Verdict& verdict);

}  // namespace ordavik::crypt::detail
