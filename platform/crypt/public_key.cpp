// SPDX-License-Identifier: Apache-2.0
// A key pair's public key read from its key objects: as the token gives it,
// or rebuilt from the key's public attributes (with OpenSSL, or byte for byte).
#include "platform/crypt/public_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/crypt/certificate.h"
#include "platform/crypt/gost.h"

namespace ordavik::crypt::detail {
namespace {

// The content octets of CKA_EC_PARAMS naming id-Ed25519 and id-Ed448.
constexpr std::uint8_t kEd25519Params[] = {0x2B, 0x65, 0x70};
constexpr std::uint8_t kEd448Params[] = {0x2B, 0x65, 0x71};

// OpenSSL's own encoding of a SubjectPublicKeyInfo it accepts; nullopt when
// it does not accept it.
std::optional<Bytes> Canonical(const std::optional<Bytes>& spki) {
  // An absent input passes through, so FromPoint can hand over a build result without checking it
  // first.
  if (!spki) return std::nullopt;
  const PkeyPtr key = DecodePublicKey(*spki);
  std::optional<Bytes> result;
  if (key) {
    unsigned char* der = nullptr;
    // With `der` null, OpenSSL allocates the buffer itself, so it must go back through
    // OPENSSL_free. On failure `len` is not positive and `der` stays null, which OPENSSL_free
    // accepts.
    const int len = i2d_PUBKEY(key.get(), &der);
    if (len > 0) result = Bytes(der, der + len);
    OPENSSL_free(der);
  }
  // A rejected key leaves entries in the thread's OpenSSL error queue, where later code could take
  // them for its own failure.
  ERR_clear_error();
  return result;
}

// The SubjectPublicKeyInfo for the algorithm `oid` (dotted) with
// `parameters` (one DER element, or empty) and CKA_EC_POINT, which tokens
// give either as a DER OCTET STRING or as the bare point.
std::optional<Bytes> FromPoint(const char* oid, const Bytes& parameters, const Bytes& point,
                               KeyForm form) {
  const auto build = [&](const std::uint8_t* key, std::size_t keyBytes) {
    return BuildSpki(oid, parameters.data(), parameters.size(), key, keyBytes);
  };
  const auto wrapped = ReadDerElement(point.data(), point.size());
  // The tag alone cannot decide, because 0x04 also begins an uncompressed point. The element must
  // span the whole value: a wrapped P-256 point is 04 41 04..., 2 + 65 = 67 bytes. A bare one has
  // 65 bytes and passes only if its X happens to start with 0x3F (2 + 63 = 65).
  const bool looksWrapped =
      wrapped && wrapped->tag == kTagOctetString && wrapped->totalBytes == point.size();
  if (form == KeyForm::AsStored) {
    return looksWrapped ? build(wrapped->content, wrapped->contentBytes)
                        : build(point.data(), point.size());
  }
  // A bare point can look wrapped by chance, so the unwrapped reading counts only if OpenSSL
  // accepts the key; otherwise the bytes are tried again as the bare point. The AsStored branch
  // has no such second try.
  if (looksWrapped) {
    if (auto spki = Canonical(build(wrapped->content, wrapped->contentBytes))) {
      return spki;
    }
  }
  return Canonical(build(point.data(), point.size()));
}

// A DER INTEGER of the unsigned big-endian `value`, in its shortest form.
void AppendUnsignedInteger(Bytes& out, const Bytes& value) {
  // The loop stops before the last byte, so a value of zero keeps one 00. `value` must not be
  // empty, which FromRsa checks before calling.
  std::size_t skip = 0;
  while (skip + 1 < value.size() && value[skip] == 0) ++skip;
  Bytes content;
  // DER integers are signed, so a set top bit needs a 00 in front to stay positive: 00 00 80 is
  // cut to 80 and written as 02 02 00 80, while 01 00 01 becomes 02 03 01 00 01.
  if ((value[skip] & 0x80) != 0) content.push_back(0);
  content.insert(content.end(), value.begin() + static_cast<std::ptrdiff_t>(skip), value.end());
  AppendDerElement(out, kTagInteger, content.data(), content.size());
}

std::optional<Bytes> FromRsa(const Bytes& modulus, const Bytes& exponent, KeyForm form) {
  if (modulus.empty() || exponent.empty()) return std::nullopt;
  if (form == KeyForm::AsStored) {
    Bytes numbers;
    AppendUnsignedInteger(numbers, modulus);
    AppendUnsignedInteger(numbers, exponent);
    Bytes key;
    AppendDerElement(key, kTagSequence, numbers.data(), numbers.size());
    return BuildSpki(kOidRsaEncryption, Bytes{0x05, 0x00} /* NULL parameters */, key);
  }
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(OpenSslContext(), "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  std::optional<Bytes> result;
  if (n != nullptr && e != nullptr && build != nullptr && ctx != nullptr &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    if (len > 0) result = Bytes(der, der + len);
    OPENSSL_free(der);
  }
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  ERR_clear_error();
  return result;
}

std::optional<Bytes> FromEc(const Bytes& ecParams, const Bytes& point, KeyForm form) {
  if (ecParams.empty() || point.empty()) return std::nullopt;
  return FromPoint(kOidEcPublicKey, ecParams, point, form);
}

bool Equals(const Bytes& bytes, std::uint8_t tag, const void* content, std::size_t size) {
  // The size test comes first, so the reads that follow stay in bounds. One length byte is enough
  // because the contents compared are under 128 bytes: the Ed25519 OID gives 06 03 2B 65 70, 3 + 2
  // = 5 bytes.
  return bytes.size() == size + 2 && bytes[0] == tag && bytes[1] == size &&
         std::memcmp(bytes.data() + 2, content, size) == 0;
}

// Edwards keys: CKA_EC_PARAMS names the curve by OID or by the printable
// name; the AlgorithmIdentifier carries the OID alone.
std::optional<Bytes> FromEdwards(const Bytes& ecParams, const Bytes& point, KeyForm form) {
  const char* oid = nullptr;
  if (Equals(ecParams, kTagOid, kEd25519Params, sizeof kEd25519Params) ||
      Equals(ecParams, kTagPrintableString, "edwards25519", 12)) {
    oid = kOidEd25519;
  } else if (Equals(ecParams, kTagOid, kEd448Params, sizeof kEd448Params) ||
             Equals(ecParams, kTagPrintableString, "edwards448", 10)) {
    oid = kOidEd448;
  } else {
    return std::nullopt;
  }
  return FromPoint(oid, Bytes{}, point, form);
}

std::optional<Bytes> BuildRsa(const KeyValues& values, CK_KEY_TYPE, KeyForm form) {
  return FromRsa(values.modulus, values.exponent, form);
}

std::optional<Bytes> BuildEc(const KeyValues& values, CK_KEY_TYPE, KeyForm form) {
  return FromEc(values.ecParams, values.ecPoint, form);
}

std::optional<Bytes> BuildEdwards(const KeyValues& values, CK_KEY_TYPE, KeyForm form) {
  return FromEdwards(values.ecParams, values.ecPoint, form);
}

// Byte for byte whatever the form (gost.h says why).
std::optional<Bytes> BuildGost(const KeyValues& values, CK_KEY_TYPE type, KeyForm) {
  // A GOST key's CKA_VALUE is its public point only on a public key object;
  // on a private one it is the secret.
  if (values.cls != CKO_PUBLIC_KEY) return std::nullopt;
  return GostPublicKeyInfo(type, values.value, values.gost3410, values.gost3411);
}

constexpr CK_ATTRIBUTE_TYPE kRsaAttributes[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT};
constexpr CK_ATTRIBUTE_TYPE kEcPublicAttributes[] = {CKA_EC_PARAMS, CKA_EC_POINT};
constexpr CK_ATTRIBUTE_TYPE kEcPrivateAttributes[] = {CKA_EC_PARAMS};
constexpr CK_ATTRIBUTE_TYPE kGostPublicAttributes[] = {CKA_VALUE, CKA_GOSTR3410_PARAMS};
constexpr KeyAlgorithm kRsaOids[] = {{kOidRsaEncryption, "RSA"}};
constexpr KeyAlgorithm kEcOids[] = {{kOidEcPublicKey, "EC"}};
constexpr KeyAlgorithm kEdwardsOids[] = {{kOidEd25519, "Ed25519"}, {kOidEd448, "Ed448"}};
constexpr KeyAlgorithm kGostOids[] = {{kOidGost2001, "GOST R 34.10-2001"},
                                      {kOidGost2012_256, "GOST R 34.10-2012 256"},
                                      {kOidGost2012_512, "GOST R 34.10-2012 512"}};

constexpr KeyTypeRow kKeyTypes[] = {
    {CKK_RSA, kRsaAttributes, kRsaAttributes, KeySource::OwnValueOnly, BuildRsa, kRsaOids, true},
    {CKK_EC, kEcPublicAttributes, kEcPrivateAttributes, KeySource::AnyAttribute, BuildEc, kEcOids,
     true},
    {CKK_EC_EDWARDS, kEcPublicAttributes, kEcPrivateAttributes, KeySource::AnyAttribute,
     BuildEdwards, kEdwardsOids, true},
    // A private GOST key's CKA_VALUE is its secret, and its parameters are
    // not what a reader needs.
    {CKK_GOSTR3410,
     kGostPublicAttributes,
     {},
     KeySource::AnyAttribute,
     BuildGost,
     kGostOids,
     false},
    {kCkkGostR3410_512,
     kGostPublicAttributes,
     {},
     KeySource::AnyAttribute,
     BuildGost,
     kGostOids,
     false},
};

// True when a key of `row` may be built from attributes of `source`.
bool Allows(const KeyTypeRow& row, KeySource source) {
  return source == KeySource::AnyAttribute || row.source == KeySource::OwnValueOnly;
}

}  // namespace

Bytes PublicKeyInfoOf(const KeyValues& values, CK_KEY_TYPE knownType, KeySource source,
                      KeyForm form) {
  if (!values.info.empty() && SplitPublicKeyInfo(values.info.data(), values.info.size())) {
    return values.info;
  }
  const CK_KEY_TYPE type = knownType != CK_UNAVAILABLE_INFORMATION ? knownType : values.keyType;
  const KeyTypeRow* row = KeyTypeRowOf(type);
  if (row == nullptr || !Allows(*row, source)) return {};
  std::optional<Bytes> built = row->build(values, type, form);
  return built ? std::move(*built) : Bytes{};
}

std::span<const KeyTypeRow> KeyTypeRows() { return kKeyTypes; }

const KeyTypeRow* KeyTypeRowOf(CK_KEY_TYPE type) {
  const auto* row = std::find_if(std::begin(kKeyTypes), std::end(kKeyTypes),
                                 [type](const KeyTypeRow& r) { return r.type == type; });
  return row == std::end(kKeyTypes) ? nullptr : row;
}

bool KeyTypeSupported(CK_KEY_TYPE type) { return KeyTypeRowOf(type) != nullptr; }

const char* KeyAlgorithmName(const std::string& oid) {
  for (const KeyTypeRow& row : kKeyTypes) {
    for (const KeyAlgorithm& algorithm : row.algorithms) {
      if (oid == algorithm.oid) return algorithm.name;
    }
  }
  return nullptr;
}

namespace {

// The pair's key from the SubjectPublicKeyInfo of its private key's own
// public value (`own`, empty when none) and those of its public key objects.
PairKey SettleFrom(Bytes own, std::vector<Bytes> publicKeys) {
  PairKey out;
  if (!own.empty()) {
    out.state = PairKey::State::Settled;
    out.spki = std::move(own);
    return out;
  }
  std::vector<Bytes> distinct;
  for (Bytes& spki : publicKeys) {
    if (spki.empty()) continue;
    const bool known = std::any_of(distinct.begin(), distinct.end(),
                                   [&](const Bytes& seen) { return SamePublicKey(seen, spki); });
    if (!known) distinct.push_back(std::move(spki));
  }
  if (distinct.size() > 1) {
    out.state = PairKey::State::Ambiguous;
  } else if (distinct.size() == 1) {
    out.state = PairKey::State::Settled;
    out.spki = std::move(distinct.front());
  }
  return out;
}

}  // namespace

PairKey SettleKnownPairKey(const KeyPair& pair) {
  if (pair.settled) return *pair.settled;
  Bytes own;
  if (pair.privateValues) {
    own = PublicKeyInfoOf(*pair.privateValues, pair.keyType, KeySource::OwnValueOnly,
                          KeyForm::Canonical);
  }
  std::vector<Bytes> publicKeys;
  if (own.empty()) {
    for (const KeyValues& values : pair.publicValues) {
      publicKeys.push_back(
          PublicKeyInfoOf(values, pair.keyType, KeySource::AnyAttribute, KeyForm::Canonical));
    }
  }
  pair.settled = SettleFrom(std::move(own), std::move(publicKeys));
  return *pair.settled;
}

namespace {

// What a pair's settled key gives a write or an export: CKR_OK with `spki`,
// or the verdict that says why there is none.
CK_RV UseSettledKey(const KeyPair& pair, PairKey& key, Bytes& spki, Verdict& verdict) {
  switch (key.state) {
    case PairKey::State::Settled:
      spki = std::move(key.spki);
      return CKR_OK;
    case PairKey::State::Ambiguous:
      return Judge(verdict, Verdict::PairAmbiguous);
    case PairKey::State::Unknown:
      break;
  }
  return Judge(verdict, KeyTypeSupported(pair.keyType) ? Verdict::KeyUnreadable
                                                       : Verdict::AlgorithmUnsupported);
}

}  // namespace

Bytes PairKeyForItsAlgorithm(const KeyPair& pair) {
  if (!pair.settled) {
    Bytes stored;
    if (pair.privateValues) {
      stored = PublicKeyInfoOf(*pair.privateValues, pair.keyType, KeySource::OwnValueOnly,
                               KeyForm::AsStored);
    }
    if (stored.empty() && pair.publicValues.size() == 1) {
      stored = PublicKeyInfoOf(pair.publicValues.front(), pair.keyType, KeySource::AnyAttribute,
                               KeyForm::AsStored);
    }
    if (!stored.empty()) return stored;
  }
  const PairKey key = SettleKnownPairKey(pair);
  return key.state == PairKey::State::Settled ? key.spki : Bytes{};
}

CK_RV KnownPairKey(const KeyPair& pair, Bytes& spki, Verdict& verdict) {
  PairKey key = SettleKnownPairKey(pair);
  return UseSettledKey(pair, key, spki, verdict);
}

}  // namespace ordavik::crypt::detail
