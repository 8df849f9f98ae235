// SPDX-License-Identifier: Apache-2.0
// The GOST R 34.10 key forms (gost.h) on checked-in inputs: the engine-made
// certificates in data/gost/ (their SubjectPublicKeyInfo taken out by
// OpenSSL) against the key a token's attributes make, and the hand-made
// forms in data/der/gost-*.der, one row per file.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <optional>
#include <string>

#include "platform/crypt/gost.h"
#include "tests/platform/crypt/fixtures.h"

namespace ordavik::crypt_test {
namespace {

namespace detail = ordavik::crypt::detail;
using detail::Bytes;
using detail::GostKey;

// The DER of a dotted OID, written by OpenSSL.
Bytes OidDer(const char* dotted) {
  ASN1_OBJECT* object = OBJ_txt2obj(dotted, 1);
  unsigned char* der = nullptr;
  const int length = object != nullptr ? i2d_ASN1_OBJECT(object, &der) : 0;
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  ASN1_OBJECT_free(object);
  EXPECT_FALSE(out.empty()) << dotted;
  return out;
}

Bytes OidContent(const char* dotted) {
  const Bytes der = OidDer(dotted);
  return der.size() > 2 ? Bytes(der.begin() + 2, der.end()) : Bytes();
}

// The certificate's SubjectPublicKeyInfo as OpenSSL reads it out, GOST
// engine or none.
Bytes CertificateSpki(const Bytes& certificate) {
  const unsigned char* p = certificate.data();
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
  EXPECT_NE(x509, nullptr);
  Bytes out;
  if (x509 != nullptr) {
    unsigned char* der = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x509), &der);
    if (length > 0) out.assign(der, der + length);
    OPENSSL_free(der);
    X509_free(x509);
  }
  ERR_clear_error();
  EXPECT_FALSE(out.empty());
  return out;
}

struct CertificateRow {
  const char* fixture;  // under data/gost/
  CK_KEY_TYPE type;     // the token's CKA_KEY_TYPE for the key
  const char* algorithm;
  const char* paramSet;  // CKA_GOSTR3410_PARAMS
  const char* digest;    // CKA_GOSTR3411_PARAMS
  std::size_t valueBytes;
  // Whether the key the token's attributes make is the certificate's
  // SubjectPublicKeyInfo byte for byte, not only the same key.
  bool sameBytes;
};

TEST(GostForms, TheTokensAttributesMakeTheCertificatesKey) {
  const CertificateRow rows[] = {
      {.fixture = "2001.cer",
       .type = CKK_GOSTR3410,
       .algorithm = "1.2.643.2.2.19",
       .paramSet = "1.2.643.2.2.35.1",
       .digest = "1.2.643.2.2.30.1",
       .valueBytes = 64,
       .sameBytes = true},
      {.fixture = "2012-256-cryptopro.cer",
       .type = CKK_GOSTR3410,
       .algorithm = "1.2.643.7.1.1.1.1",
       .paramSet = "1.2.643.2.2.35.2",
       .digest = "1.2.643.7.1.1.2.2",
       .valueBytes = 64,
       .sameBytes = true},
      // A TC26 set: the digest is the token's, not the key's.
      {.fixture = "2012-256-tc26a.cer",
       .type = CKK_GOSTR3410,
       .algorithm = "1.2.643.7.1.1.1.1",
       .paramSet = "1.2.643.7.1.2.1.1.1",
       .digest = "1.2.643.7.1.1.2.2",
       .valueBytes = 64,
       .sameBytes = true},
      // The engine names the digest of a 512-bit key, the layer does not.
      {.fixture = "2012-512.cer",
       .type = detail::kCkkGostR3410_512,
       .algorithm = "1.2.643.7.1.1.1.2",
       .paramSet = "1.2.643.7.1.2.1.2.1",
       .digest = "1.2.643.7.1.1.2.3",
       .valueBytes = 128,
       .sameBytes = false},
      // SoftHSM2 files a 512-bit key under CKK_GOSTR3410.
      {.fixture = "2012-512.cer",
       .type = CKK_GOSTR3410,
       .algorithm = "1.2.643.7.1.1.1.2",
       .paramSet = "1.2.643.7.1.2.1.2.1",
       .digest = "1.2.643.7.1.1.2.3",
       .valueBytes = 128,
       .sameBytes = false},
  };
  for (const CertificateRow& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.fixture << ", type 0x" << std::hex << row.type);
    const Bytes spki = CertificateSpki(ReadFixture(std::string("gost/") + row.fixture));
    const std::optional<GostKey> key = detail::GostKeyOf(spki);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->algorithm, row.algorithm);
    EXPECT_EQ(key->paramSet, OidContent(row.paramSet));
    ASSERT_EQ(key->value.size(), row.valueBytes);
    EXPECT_TRUE(detail::IsGostAlgorithm(key->algorithm));

    const auto built =
        detail::GostPublicKeyInfo(row.type, key->value, OidDer(row.paramSet), OidDer(row.digest));
    ASSERT_TRUE(built);
    EXPECT_EQ(detail::GostKeyOf(*built), key);
    EXPECT_EQ(*built == spki, row.sameBytes);
  }
}

struct FormRow {
  const char* fixture;  // under data/der/
  std::optional<GostKey> key;
};

TEST(GostForms, ReadsTheKeyOutOfEachForm) {
  const GostKey shortKey{.algorithm = "1.2.643.7.1.1.1.1",
                         .paramSet = OidContent("1.2.643.7.1.2.1.1.1"),
                         .value = {0xAA, 0xBB}};
  const FormRow rows[] = {
      {.fixture = "gost-short-value.der", .key = shortKey},
      {.fixture = "gost-unused-bits.der", .key = std::nullopt},
      {.fixture = "gost-set-not-in-sequence.der", .key = std::nullopt},
      {.fixture = "gost-empty-parameters.der", .key = std::nullopt},
      {.fixture = "gost-value-not-octet-string.der", .key = std::nullopt},
      {.fixture = "gost-value-trailing-byte.der", .key = std::nullopt},
      {.fixture = "spki-ed25519.der", .key = std::nullopt},
  };
  for (const FormRow& row : rows) {
    SCOPED_TRACE(row.fixture);
    const Bytes spki = ReadFixture(std::string("der/") + row.fixture);
    ASSERT_FALSE(spki.empty());
    EXPECT_EQ(detail::GostKeyOf(spki), row.key);
  }
}

struct AttributeRow {
  const char* what;
  CK_KEY_TYPE type;
  std::size_t valueBytes;
  Bytes params3410;
  Bytes params3411;
};

// Attributes that make no key: a value whose length does not fit the
// parameter set, a type that is not GOST's, parameters that are no OID.
TEST(GostForms, AttributesThatMakeNoKeyAreRefused) {
  const Bytes set256 = OidDer("1.2.643.7.1.2.1.1.1");
  const Bytes set512 = OidDer("1.2.643.7.1.2.1.2.1");
  const Bytes digest256 = OidDer("1.2.643.7.1.1.2.2");
  const Bytes digest512 = OidDer("1.2.643.7.1.1.2.3");
  const AttributeRow rows[] = {
      {.what = "512-bit type on a 256-bit set",
       .type = detail::kCkkGostR3410_512,
       .valueBytes = 128,
       .params3410 = set256,
       .params3411 = digest512},
      {.what = "63 bytes on a 256-bit set",
       .type = CKK_GOSTR3410,
       .valueBytes = 63,
       .params3410 = set256,
       .params3411 = digest256},
      {.what = "128 bytes on a 256-bit set",
       .type = CKK_GOSTR3410,
       .valueBytes = 128,
       .params3410 = set256,
       .params3411 = digest256},
      {.what = "64 bytes on a 512-bit set",
       .type = CKK_GOSTR3410,
       .valueBytes = 64,
       .params3410 = set512,
       .params3411 = digest512},
      {.what = "the 512-bit digest on a 256-bit key",
       .type = CKK_GOSTR3410,
       .valueBytes = 64,
       .params3410 = set256,
       .params3411 = digest512},
      {.what = "no parameter set",
       .type = CKK_GOSTR3410,
       .valueBytes = 64,
       .params3410 = {},
       .params3411 = digest256},
      {.what = "an EC key's type",
       .type = CKK_EC,
       .valueBytes = 64,
       .params3410 = set256,
       .params3411 = digest256},
  };
  for (const AttributeRow& row : rows) {
    SCOPED_TRACE(row.what);
    const Bytes value(row.valueBytes, 0x5A);
    EXPECT_EQ(detail::GostPublicKeyInfo(row.type, value, row.params3410, row.params3411),
              std::nullopt);
  }
  EXPECT_TRUE(detail::GostPublicKeyInfo(CKK_GOSTR3410, Bytes(64, 0x5A), set256, digest256));
}

}  // namespace
}  // namespace ordavik::crypt_test
