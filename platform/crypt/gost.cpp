// SPDX-License-Identifier: Apache-2.0
#include "platform/crypt/gost.h"

#include <algorithm>
#include <cstring>

namespace ordavik::crypt::detail {
namespace {

// Digest OIDs as key parameters: GOST R 34.11-94 (CryptoPro parameters),
// GOST R 34.11-2012 with 256 bits.
constexpr char kOidDigest94[] = "1.2.643.2.2.30.1";
constexpr char kOidDigest2012_256[] = "1.2.643.7.1.1.2.2";
// CryptoPro parameter sets (signature 1.2.643.2.2.35.x, exchange
// 1.2.643.2.2.36.x), after whose OIDs a 2012-256 key names its digest.
constexpr std::uint8_t kCryptoProSignatureSets[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x23};
constexpr std::uint8_t kCryptoProExchangeSets[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x24};
// The TC26 512-bit parameter sets, 1.2.643.7.1.2.1.2.x: the only sets a
// 512-bit key is made on, and what tells one apart where the token files it
// under CKK_GOSTR3410 (SoftHSM2 takes no other type for it).
constexpr std::uint8_t kTc26Sets512[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02};

// The content octets of a whole DER OID; nullopt when `der` is not one.
std::optional<Bytes> OidContent(const Bytes& der) {
  const auto e = ReadDerElement(der.data(), der.size());
  if (!e || e->tag != kTagOid || e->totalBytes != der.size() || e->contentBytes == 0) {
    return std::nullopt;
  }
  if (!OidToText(e->content, e->contentBytes)) return std::nullopt;
  return Bytes(e->content, e->content + e->contentBytes);
}

Bytes Oid(const char* dotted) {
  Bytes der;
  AppendDerElement(der, kTagOid, *OidFromText(dotted));
  return der;
}

bool StartsWith(const Bytes& oid, const std::uint8_t* prefix, std::size_t size) {
  return oid.size() > size && std::memcmp(oid.data(), prefix, size) == 0;
}

}  // namespace

bool IsGostKeyType(CK_KEY_TYPE type) { return type == CKK_GOSTR3410 || type == kCkkGostR3410_512; }

bool IsGostAlgorithm(const std::string& oid) {
  return oid == kOidGost2001 || oid == kOidGost2012_256 || oid == kOidGost2012_512;
}

std::optional<Bytes> GostPublicKeyInfo(CK_KEY_TYPE type, const Bytes& value,
                                       const Bytes& params3410, const Bytes& params3411) {
  const auto paramSet = OidContent(params3410);
  if (!paramSet) return std::nullopt;
  const char* algorithm = nullptr;
  const char* digest = nullptr;  // named in the parameters, or not
  // A value whose length does not fit its parameter set (or type) is no key:
  // read as the other size, its bytes would stand for another point.
  const bool set512 = StartsWith(*paramSet, kTc26Sets512, sizeof kTc26Sets512);
  if (type == kCkkGostR3410_512 || (type == CKK_GOSTR3410 && set512)) {
    if (!set512 || value.size() != 128) return std::nullopt;
    algorithm = kOidGost2012_512;
  } else if (type == CKK_GOSTR3410) {
    if (value.size() != 64) return std::nullopt;
    const auto hash = OidContent(params3411);
    if (!hash) return std::nullopt;
    if (*hash == *OidFromText(kOidDigest94)) {
      algorithm = kOidGost2001;
      digest = kOidDigest94;
    } else if (*hash == *OidFromText(kOidDigest2012_256)) {
      algorithm = kOidGost2012_256;
      const bool cryptoPro =
          StartsWith(*paramSet, kCryptoProSignatureSets, sizeof kCryptoProSignatureSets) ||
          StartsWith(*paramSet, kCryptoProExchangeSets, sizeof kCryptoProExchangeSets);
      if (cryptoPro) digest = kOidDigest2012_256;
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  Bytes parameters = params3410;
  if (digest != nullptr) {
    const Bytes d = Oid(digest);
    parameters.insert(parameters.end(), d.begin(), d.end());
  }
  Bytes sequence;
  AppendDerElement(sequence, kTagSequence, parameters);
  Bytes key;
  AppendDerElement(key, kTagOctetString, value);
  return BuildSpki(algorithm, sequence, key);
}

std::optional<GostKey> GostKeyOf(const Bytes& spki) {
  const auto parts = SplitPublicKeyInfo(spki);
  if (!parts || !IsGostAlgorithm(parts->oid) || parts->unusedBits != 0) return std::nullopt;
  const auto params = ReadDerElement(parts->parameters.data(), parts->parameters.size());
  if (!params || params->tag != kTagSequence || params->totalBytes != parts->parameters.size()) {
    return std::nullopt;
  }
  const auto fields = DerChildren(*params);
  if (!fields || fields->empty() || (*fields)[0].tag != kTagOid) return std::nullopt;
  const auto key = ReadDerElement(parts->keyBits.data(), parts->keyBits.size());
  if (!key || key->tag != kTagOctetString || key->totalBytes != parts->keyBits.size()) {
    return std::nullopt;
  }
  GostKey out;
  out.algorithm = parts->oid;
  out.paramSet.assign((*fields)[0].content, (*fields)[0].content + (*fields)[0].contentBytes);
  out.value.assign(key->content, key->content + key->contentBytes);
  return out;
}

}  // namespace ordavik::crypt::detail
