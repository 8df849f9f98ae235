// SPDX-License-Identifier: Apache-2.0
// DER as the crypt layer meets it: reading elements, writing them,
// SubjectPublicKeyInfo put together and taken apart, and the OpenSSL handles
// the layer keeps. One reader of DER lengths and one writer, for the
// certificate decoder, the public-key export and the key comparison alike.
// Nothing outside platform/crypt/ includes this header but the tests of its
// parts (tests/platform/crypt/*_test.cpp on data/).
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ordavik::crypt::detail {

using Bytes = std::vector<std::uint8_t>;

// DER tags the layer meets.
inline constexpr std::uint8_t kTagInteger = 0x02;
inline constexpr std::uint8_t kTagBitString = 0x03;
inline constexpr std::uint8_t kTagOctetString = 0x04;
inline constexpr std::uint8_t kTagOid = 0x06;
inline constexpr std::uint8_t kTagPrintableString = 0x13;
inline constexpr std::uint8_t kTagSequence = 0x30;
inline constexpr std::uint8_t kTagVersion = 0xA0;  // [0] EXPLICIT of a TBSCertificate

// ---- reading ------------------------------------------------------------------------------

// A tag and a definite length, in short or long form (up to 4 length bytes).
struct DerHeader {
  std::uint8_t tag = 0;
  std::size_t headerBytes = 0;
  std::size_t length = 0;  // of the content
};

enum class DerHeaderResult {
  Ok,
  Short,      // the header runs past `available`
  Malformed,  // an indefinite length (BER), or one in more than 4 bytes
};

// Reads the header at `data`, looking at no byte at or past data + available
// (so at most 6 bytes). Does not insist on the shortest length form.
DerHeaderResult ReadDerHeader(const std::uint8_t* data, std::size_t available, DerHeader& out);

// One DER element (tag, length, content) inside a buffer the caller owns.
struct DerElement {
  std::uint8_t tag = 0;
  const std::uint8_t* content = nullptr;
  std::size_t contentBytes = 0;
  std::size_t totalBytes = 0;  // header + content
};

// The element at the start of [data, data + size); nullopt when its header
// is short or malformed or its content runs past the buffer.
std::optional<DerElement> ReadDerElement(const std::uint8_t* data, std::size_t size);

// The children of a constructed element, in order; nullopt when one is
// malformed or they do not fill the content exactly.
std::optional<std::vector<DerElement>> DerChildren(const DerElement& parent);

// The element's bytes, header included.
Bytes WholeElement(const DerElement& e);

// Dotted text of an OID's content octets; nullopt for a malformed one (empty,
// unterminated, non-minimal arcs, arcs beyond 64 bits).
std::optional<std::string> OidToText(const std::uint8_t* content, std::size_t size);

// ---- writing ------------------------------------------------------------------------------

// Content octets of the OID in dotted text; nullopt when it is not one.
std::optional<Bytes> OidFromText(const char* text);

// Appends a DER length to `out`.
void AppendDerLength(Bytes& out, std::size_t length);
// Appends a whole element: tag, length, content.
void AppendDerElement(Bytes& out, std::uint8_t tag, const std::uint8_t* content,
                      std::size_t contentBytes);
inline void AppendDerElement(Bytes& out, std::uint8_t tag, const Bytes& content) {
  AppendDerElement(out, tag, content.data(), content.size());
}

// ---- SubjectPublicKeyInfo -----------------------------------------------------------------

// The algorithms, by dotted OID, of the keys the layer builds from a token's
// attributes (GOST R 34.10's aside, in gost.cpp).
inline constexpr char kOidRsaEncryption[] = "1.2.840.113549.1.1.1";
inline constexpr char kOidEcPublicKey[] = "1.2.840.10045.2.1";
inline constexpr char kOidEd25519[] = "1.3.101.112";
inline constexpr char kOidEd448[] = "1.3.101.113";
// GOST R 34.10-2001, GOST R 34.10-2012 with 256 and with 512 bits.
inline constexpr char kOidGost2001[] = "1.2.643.2.2.19";
inline constexpr char kOidGost2012_256[] = "1.2.643.7.1.1.1.1";
inline constexpr char kOidGost2012_512[] = "1.2.643.7.1.1.1.2";

// The one SubjectPublicKeyInfo builder, made through OpenSSL's X509_PUBKEY:
// SEQUENCE { SEQUENCE { OID `oid` (dotted), `parameters` }, BIT STRING
// { `key` } } with `unusedBits` unused bits. `parameters` is one whole DER
// element, or empty for none. Any OID serves, known to OpenSSL or not (GOST
// keys need no engine). nullopt when `oid` is not a dotted OID, `parameters`
// is not exactly one DER element, `unusedBits` is above 7, or OpenSSL fails.
// Leaves OpenSSL's error queue empty.
std::optional<Bytes> BuildSpki(const char* oid, const std::uint8_t* parameters,
                               std::size_t parametersBytes, const std::uint8_t* key,
                               std::size_t keyBytes, unsigned unusedBits = 0);
inline std::optional<Bytes> BuildSpki(const char* oid, const Bytes& parameters, const Bytes& key) {
  return BuildSpki(oid, parameters.data(), parameters.size(), key.data(), key.size());
}

// A SubjectPublicKeyInfo split into the fields of CERT_PUBLIC_KEY_INFO.
struct PublicKeyInfoParts {
  std::string oid;   // dotted
  Bytes parameters;  // DER of the parameters, empty when absent
  Bytes keyBits;
  std::uint32_t unusedBits = 0;
};

// Splits SubjectPublicKeyInfo DER (all of it, nothing after); nullopt when it
// is not SEQUENCE { SEQUENCE { OID, [params] }, BIT STRING }.
std::optional<PublicKeyInfoParts> SplitPublicKeyInfo(const std::uint8_t* data, std::size_t size);
inline std::optional<PublicKeyInfoParts> SplitPublicKeyInfo(const Bytes& spki) {
  return SplitPublicKeyInfo(spki.data(), spki.size());
}

// ---- OpenSSL ------------------------------------------------------------------------------

struct OpenSslFree {
  void operator()(EVP_PKEY* key) const;
  void operator()(X509* cert) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree>;

// The library context every OpenSSL call of the layer uses: OpenSSL's own
// default provider and nothing else, read from no configuration file, so
// that what the machine's openssl.cnf loads (an engine, a provider) never
// changes what a key or certificate decodes to. Made on first use, lives for
// the process.
OSSL_LIB_CTX* OpenSslContext();

// The public key in `spki` (all of it, nothing after) decoded in
// OpenSslContext(); null when OpenSSL's default provider cannot read it.
// Leaves OpenSSL's error queue empty.
PkeyPtr DecodePublicKey(const Bytes& spki);

}  // namespace ordavik::crypt::detail
