// SPDX-License-Identifier: Apache-2.0
// The crypt-layer calls a certificate write makes: decoding, key comparison,
// public-key export and storing the certificate on a real SoftHSM2 token,
// with faults from the pass-through module where a token cannot fail by
// itself.
#define CK_DISABLE_TRUE_FALSE 1
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/crypt/pin_prompt.h"
#include "platform/crypt/testing.h"
#include "platform/crypt/wincrypt.h"
#include "platform/win32/codes.h"
#include "testkit/ckr.h"
#include "testkit/codes.h"
#include "testkit/faultmod.h"
#include "testkit/token.h"
#include "tests/platform/crypt/calls.h"

using ordavik::testkit::DescribeCode;
using ordavik::testkit::IsCkr;
using ordavik::testkit::IsCode;

namespace ordavik::crypt_test {
namespace {

// Both encoding bits go into every decode, compare and export here that should be accepted. The
// export test also passes 0x2 by itself, without the X.509 bit, and expects NTE_BAD_FLAGS.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Planted with SetLastError before a call. After a failure it proves the call set its own code and
// did not leave an older one behind; in the comparison tests it must survive, because an unequal
// result there is an answer and not an error.
constexpr DWORD kUntouched = 0x0BADC0DE;  // a last error no call here sets

// ---- certificates and keys seen through OpenSSL, independently of the layer ----

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// d2i_X509 moves the pointer it is given, so it gets a copy of the data pointer. Bytes OpenSSL
// cannot read give an empty pointer, which callers must test where the input is in doubt. Bytes
// after the certificate are not noticed here.
std::unique_ptr<X509, X509Free> Parse(const Bytes& der) {
  const unsigned char* p = der.data();
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Bytes NameDer(const X509_NAME* name) {
  // A null output pointer makes i2d_X509_NAME allocate the buffer itself, which is why it is
  // copied into a Bytes and then given back with OPENSSL_free. The other i2d calls in these
  // helpers follow the same pattern.
  unsigned char* out = nullptr;
  const int len = i2d_X509_NAME(name, &out);
  Bytes bytes(out, out + len);
  OPENSSL_free(out);
  return bytes;
}

// The SubjectPublicKeyInfo DER a CERT_PUBLIC_KEY_INFO stands for, put
// together by OpenSSL's ASN.1 code.
Bytes SpkiDer(const CERT_PUBLIC_KEY_INFO& info) {
  // The crypt layer hands out a key split into algorithm text, parameters and key bits. Joining
  // the parts through OpenSSL gives DER that can be compared byte for byte with the original key,
  // so a wrong OID, parameter or bit string shows up as a difference.
  X509_PUBKEY* pub = X509_PUBKEY_new();
  // The last argument, 1, accepts only the dotted number form, so a layer that returned an
  // algorithm's short name instead would not pass.
  ASN1_OBJECT* oid = OBJ_txt2obj(info.Algorithm.pszObjId, 1);
  // V_ASN1_UNDEF means the parameters are left out altogether, as for Ed25519. That encodes
  // differently from an explicit NULL, as for RSA, so a zero cbData must not be turned into
  // V_ASN1_NULL.
  int ptype = V_ASN1_UNDEF;
  void* pval = nullptr;
  if (info.Algorithm.Parameters.cbData != 0) {
    const unsigned char* p = info.Algorithm.Parameters.pbData;
    ASN1_TYPE* type = d2i_ASN1_TYPE(nullptr, &p, info.Algorithm.Parameters.cbData);
    EXPECT_NE(type, nullptr);
    ptype = type->type;
    // X509_PUBKEY_set0_param takes ownership of the value it is given, while ASN1_TYPE_free below
    // releases the decoded one. The value is therefore duplicated first: an OID for a named EC
    // curve, a string for other types. An explicit NULL has no value, and pval stays null.
    if (ptype == V_ASN1_OBJECT) {
      pval = OBJ_dup(type->value.object);
    } else if (ptype != V_ASN1_NULL) {
      pval = ASN1_STRING_dup(type->value.asn1_string);
    }
    ASN1_TYPE_free(type);
  }
  // The buffer passes to the X509_PUBKEY with the call below and is freed along with it, so it
  // must come from OPENSSL_malloc and is not freed here. The extra byte keeps the request above
  // zero when the key is empty.
  auto* bits = static_cast<unsigned char*>(OPENSSL_malloc(info.PublicKey.cbData + 1));
  std::memcpy(bits, info.PublicKey.pbData, info.PublicKey.cbData);
  EXPECT_EQ(
      X509_PUBKEY_set0_param(pub, oid, ptype, pval, bits, static_cast<int>(info.PublicKey.cbData)),
      1);
  unsigned char* out = nullptr;
  const int len = i2d_X509_PUBKEY(pub, &out);
  // A failed encoding returns zero or less; it becomes an empty result, which then fails the
  // caller's comparison instead of forming a bad range.
  Bytes der(out, out + (len > 0 ? len : 0));
  OPENSSL_free(out);
  X509_PUBKEY_free(pub);
  return der;
}

std::string Pem(const Bytes& der) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL.
  // For 4 bytes that is 4 * ((4 + 2) / 3) + 1 = 9 characters of room; the call returns 8, and the
  // resize below drops the NUL.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(),
                                static_cast<int>(der.size()));
  b64.resize(static_cast<std::size_t>(n));
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

// The same certificate with its outer length in a longer form than DER allows.
Bytes LongFormLength(const Bytes& der) {
  // The rewrite relies on a header of 30 82 and two length bytes. 30 82 01 2C becomes 30 83 00 01
  // 2C: still 300 content bytes, but written with a leading zero that DER forbids. The copy starts
  // at offset 2, so the two old length bytes follow the new 00.
  EXPECT_EQ(der[1], 0x82);  // every test certificate is 256..65535 bytes long
  Bytes out{0x30, 0x83, 0x00};
  out.insert(out.end(), der.begin() + 2, der.end());
  return out;
}

// Base of the fixtures here. After each test no certificate context, provider or key handle may be
// left open, so a test has to free what it opened on its normal path, and a leak in the layer
// fails the test that caused it.
class LiveHandles : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(ordavik::crypt::LiveHandleCount(), 0u); }
};

// ---- decoding ----

struct DecodeCase {
  const char* name;
  // A function and not the bytes themselves, so certificates are made when a test runs and not
  // while the table is being built.
  std::function<Bytes()> bytes;
  DWORD code;  // ERROR_SUCCESS: decodes
  // Only rows that decode name an OID. A row with an error code returns from the test before this
  // is read, so null is fine there.
  const char* oid = nullptr;
};

Bytes Foreign(KeyAlg alg) {
  // Keeps one certificate for each algorithm for the life of the process, so two calls give the
  // same key and the same bytes. A test that needs a different key of the same algorithm calls
  // TokenDir::ForeignCertificate directly. An empty entry, which operator[] creates, means none
  // has been made yet.
  static std::map<KeyAlg, Bytes> cache;
  auto& der = cache[alg];
  if (der.empty()) der = TokenDir::ForeignCertificate(alg);
  return der;
}

// GoogleTest finds this overload by the argument's type and prints the row's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decode : public LiveHandles, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(Decode, GivesTheContextOrTheCode) {
  // The bytes must outlive the call and the checks after it, because the decoded context is
  // compared with them and must not point into them.
  const Bytes bytes = GetParam().bytes();
  SetLastError(kUntouched);
  PCCERT_CONTEXT cert = CertCreateCertificateContext(
      kEncoding, bytes.empty() ? nullptr : bytes.data(), static_cast<DWORD>(bytes.size()));
  // A refused input must give both a null context and the exact code. Returning here leaves
  // nothing to free, and the fixture's handle check then proves that the failed decode kept
  // nothing either.
  if (GetParam().code != ERROR_SUCCESS) {
    EXPECT_EQ(cert, nullptr);
    EXPECT_THAT(GetLastError(), IsCode(GetParam().code));
    return;
  }
  ASSERT_NE(cert, nullptr) << DescribeCode(GetLastError());
  EXPECT_EQ(ordavik::crypt::LiveHandleCount(), 1u);
  ASSERT_EQ(cert->cbCertEncoded, bytes.size());
  EXPECT_EQ(Bytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded), bytes);
  EXPECT_NE(cert->pbCertEncoded, bytes.data());  // a copy of its own

  // From here on OpenSSL's reading of the same bytes is the reference, so the layer's decoder is
  // never checked against itself.
  const auto x = Parse(bytes);
  ASSERT_TRUE(x);
  const CERT_INFO& info = *cert->pCertInfo;
  EXPECT_EQ(Bytes(info.Subject.pbData, info.Subject.pbData + info.Subject.cbData),
            NameDer(X509_get_subject_name(x.get())));
  EXPECT_EQ(Bytes(info.Issuer.pbData, info.Issuer.pbData + info.Issuer.cbData),
            NameDer(X509_get_issuer_name(x.get())));
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
  // OpenSSL holds the number's magnitude with the most significant byte first, so the layer's
  // serial blob has to use that order too.
  EXPECT_EQ(Bytes(info.SerialNumber.pbData, info.SerialNumber.pbData + info.SerialNumber.cbData),
            Bytes(serial->data, serial->data + serial->length));
  EXPECT_STREQ(info.SubjectPublicKeyInfo.Algorithm.pszObjId, GetParam().oid);
  unsigned char* spki = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.get()), &spki);
  // The fields have been split by the layer and are joined again by SpkiDer. Equality with the
  // key's DER inside the certificate covers the algorithm, its parameters and the key bits in one
  // comparison.
  EXPECT_EQ(SpkiDer(info.SubjectPublicKeyInfo), Bytes(spki, spki + len));
  OPENSSL_free(spki);

  EXPECT_TRUE(CertFreeCertificateContext(cert));
}

// Takes its own copy, so the cached certificate stays whole. The number dropped must not exceed
// the size, or the subtraction wraps round to a huge length.
Bytes Cut(Bytes b, std::size_t drop) {
  b.resize(b.size() - drop);
  return b;
}
Bytes Append(Bytes b, std::initializer_list<std::uint8_t> tail) {
  b.insert(b.end(), tail);
  return b;
}

// The rows pin which code belongs to which kind of bad input. Input that stops before its
// announced end gives EOD, a first byte that is no SEQUENCE tag gives BADTAG, bytes left after a
// whole certificate give NOEOD, and a length form DER does not allow, or contents that are no
// certificate, give CORRUPT.
INSTANTIATE_TEST_SUITE_P(
    Table, Decode,
    ::testing::Values(
        DecodeCase{"rsa", [] { return Foreign(KeyAlg::Rsa2048); }, ERROR_SUCCESS,
                   "1.2.840.113549.1.1.1"},
        DecodeCase{"ec", [] { return Foreign(KeyAlg::EcP256); }, ERROR_SUCCESS,
                   "1.2.840.10045.2.1"},
        DecodeCase{"ed25519", [] { return Foreign(KeyAlg::Ed25519); }, ERROR_SUCCESS,
                   "1.3.101.112"},
        DecodeCase{"empty", [] { return Bytes{}; }, CRYPT_E_ASN1_EOD},
        DecodeCase{"lone_tag", [] { return Bytes{0x30}; }, CRYPT_E_ASN1_EOD},
        DecodeCase{"pem",
                   [] {
                     // PEM text begins with a dash, 0x2D, where DER needs the SEQUENCE tag 0x30,
                     // so the first byte already decides the code.
                     const std::string pem = Pem(Foreign(KeyAlg::EcP256));
                     return Bytes(pem.begin(), pem.end());
                   },
                   CRYPT_E_ASN1_BADTAG},
        DecodeCase{"trailing_byte", [] { return Append(Foreign(KeyAlg::EcP256), {0x00}); },
                   CRYPT_E_ASN1_NOEOD},
        DecodeCase{"two_certificates",
                   [] {
                     // The first certificate is complete and its length is right. What follows is
                     // treated like the single stray byte of the row above, even though it is
                     // itself a valid certificate.
                     Bytes b = Foreign(KeyAlg::EcP256);
                     const Bytes other = Foreign(KeyAlg::Ed25519);
                     b.insert(b.end(), other.begin(), other.end());
                     return b;
                   },
                   CRYPT_E_ASN1_NOEOD},
        DecodeCase{"truncated", [] { return Cut(Foreign(KeyAlg::Rsa2048), 1); }, CRYPT_E_ASN1_EOD},
        DecodeCase{"header_cut_short",
                   [] {
                     // 0x82 announces two length bytes and only one follows, so the input ends
                     // inside its own header.
                     return Bytes{0x30, 0x82, 0x01};
                   },
                   CRYPT_E_ASN1_EOD},
        DecodeCase{"ber_long_form_length", [] { return LongFormLength(Foreign(KeyAlg::EcP256)); },
                   CRYPT_E_ASN1_CORRUPT},
        DecodeCase{"ber_indefinite_length",
                   [] { return Bytes{0x30, 0x80, 0x02, 0x01, 0x01, 0x00, 0x00}; },
                   CRYPT_E_ASN1_CORRUPT},
        DecodeCase{"garbage_sequence",
                   [] {
                     // Well-formed DER with a correct length: a SEQUENCE of 3 bytes holding one
                     // BOOLEAN. It is refused because that is not the structure of a certificate,
                     // not because of its encoding.
                     return Bytes{0x30, 0x03, 0x01, 0x01, 0xFF};
                   },
                   CRYPT_E_ASN1_CORRUPT},
        DecodeCase{"random_after_tag",
                   [] {
                     // The announced length 0x10 matches the 16 bytes appended, so neither a
                     // missing nor an extra byte can explain the refusal; only the contents can.
                     return Append(Bytes{0x30, 0x10},
                                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
                   },
                   CRYPT_E_ASN1_CORRUPT}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(LiveHandles, FreeChecksTheContext) {
  // Freeing null succeeds, which lets the Cert destructor below run even when decoding failed.
  EXPECT_TRUE(CertFreeCertificateContext(nullptr));
  // A zeroed struct the layer never handed out. It must be refused as an invalid handle and not
  // treated as an empty context.
  CERT_CONTEXT stranger{};
  SetLastError(kUntouched);
  EXPECT_FALSE(CertFreeCertificateContext(&stranger));
  EXPECT_THAT(GetLastError(), IsCode(ERROR_INVALID_HANDLE));

  const Bytes der = Foreign(KeyAlg::EcP256);
  PCCERT_CONTEXT cert =
      CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_TRUE(CertFreeCertificateContext(cert));
  // The pointer is stale by now. The layer has to recognise its contexts without relying on what
  // this memory holds, since it may already have been released.
  EXPECT_FALSE(CertFreeCertificateContext(cert));  // already gone
  EXPECT_THAT(GetLastError(), IsCode(ERROR_INVALID_HANDLE));
}

// ---- comparison ----

// A decoded certificate that frees itself.
struct Cert {
  // A failed decode is recorded but leaves ctx null, and key() would then read through it. Use
  // this only for bytes that are known to be a certificate.
  explicit Cert(const Bytes& der)
      : ctx(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()))) {
    EXPECT_NE(ctx, nullptr) << DescribeCode(GetLastError());
  }
  ~Cert() { CertFreeCertificateContext(ctx); }
  // Two copies would each free the same context, and the second free would be refused, so copying
  // is ruled out.
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;
  // The reference points into the context and is valid only while this Cert lives.
  const CERT_PUBLIC_KEY_INFO& key() const { return ctx->pCertInfo->SubjectPublicKeyInfo; }
  PCCERT_CONTEXT ctx;
};

// Gives the key in the DER form IssueCertificate takes, so that another certificate can be made
// for a key whose private half the test does not hold.
Bytes SpkiOf(const Bytes& certDer) {
  const auto x = Parse(certDer);
  unsigned char* out = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.get()), &out);
  Bytes spki(out, out + len);
  OPENSSL_free(out);
  return spki;
}

TEST_F(LiveHandles, CompareTellsKeysApart) {
  const Bytes ec = Foreign(KeyAlg::EcP256);
  // Two contexts decoded from the same bytes have separate memory, so equality here cannot come
  // from comparing addresses.
  const Cert ecA(ec), ecB(ec);
  // A second certificate for the same key, from another issuer run.
  const Cert ecReissued(TokenDir::IssueCertificate(SpkiOf(ec), "again"));
  // Called directly and not through Foreign, whose cache would return the key ecA already has.
  const Cert otherEc(TokenDir::ForeignCertificate(KeyAlg::EcP256));
  const Cert rsa(Foreign(KeyAlg::Rsa2048));
  const Cert otherRsa(TokenDir::ForeignCertificate(KeyAlg::Rsa2048));
  const Cert ed(Foreign(KeyAlg::Ed25519));

  struct Row {
    const char* what;
    const CERT_PUBLIC_KEY_INFO* a;
    const CERT_PUBLIC_KEY_INFO* b;
    BOOL equal;
  } rows[] = {
      {"same bytes", &ecA.key(), &ecB.key(), TRUE},
      {"same key, other certificate", &ecA.key(), &ecReissued.key(), TRUE},
      {"same rsa key", &rsa.key(), &rsa.key(), TRUE},
      {"same ed25519 key", &ed.key(), &ed.key(), TRUE},
      {"other ec key", &ecA.key(), &otherEc.key(), FALSE},
      {"other rsa key", &rsa.key(), &otherRsa.key(), FALSE},
      {"rsa against ec", &rsa.key(), &ecA.key(), FALSE},
      {"ec against ed25519", &ecA.key(), &ed.key(), FALSE},
      {"null", &ecA.key(), nullptr, FALSE},
  };
  // Besides the answer, each row checks that the last error is left alone. That holds for unequal
  // keys and for the null row as well, so a caller cannot use GetLastError to learn why a
  // comparison was false.
  for (const Row& row : rows) {
    SetLastError(kUntouched);
    EXPECT_EQ(CertComparePublicKeyInfo(kEncoding, row.a, row.b), row.equal) << row.what;
    EXPECT_THAT(GetLastError(), IsCode(kUntouched)) << row.what;
  }
}

TEST(Compare, UnknownAlgorithmNeedsEqualBytes) {
  // The OID strings are arrays and not literals because the struct's pszObjId is a pointer to
  // non-const characters.
  char unknownOid[] = "1.3.6.1.4.1.99999.7.1";
  char rsaOid[] = "1.2.840.113549.1.1.1";
  // The two parameter blocks have the same length and differ in the last byte only, as do the two
  // key blocks below. A comparison that stopped at lengths or at a prefix would wrongly call them
  // equal.
  BYTE params[] = {0x06, 0x03, 0x2A, 0x03, 0x04};
  BYTE otherParams[] = {0x06, 0x03, 0x2A, 0x03, 0x05};
  BYTE bits[] = {1, 2, 3, 4, 5, 6, 7, 8};
  BYTE otherBits[] = {1, 2, 3, 4, 5, 6, 7, 9};
  // Blobs take the count first and the pointer second, and the final 0 is the number of unused
  // bits in the key's bit string. The result points at the arrays above, so it must not outlive
  // them.
  auto info = [](char* oid, BYTE* p, DWORD pn, BYTE* k, DWORD kn) {
    return CERT_PUBLIC_KEY_INFO{{oid, {pn, p}}, {kn, k, 0}};
  };
  const auto base = info(unknownOid, params, 5, bits, 8);
  struct Row {
    const char* what;
    CERT_PUBLIC_KEY_INFO other;
    BOOL equal;
  } rows[] = {
      {"byte-equal", info(unknownOid, params, 5, bits, 8), TRUE},
      {"other key bits", info(unknownOid, params, 5, otherBits, 8), FALSE},
      {"other parameters", info(unknownOid, otherParams, 5, bits, 8), FALSE},
      {"no parameters", info(unknownOid, nullptr, 0, bits, 8), FALSE},
      {"shorter key", info(unknownOid, params, 5, bits, 7), FALSE},
  };
  for (const Row& row : rows) {
    SetLastError(kUntouched);
    EXPECT_EQ(CertComparePublicKeyInfo(kEncoding, &base, &row.other), row.equal) << row.what;
    EXPECT_THAT(GetLastError(), IsCode(kUntouched)) << row.what;
  }
  // A known algorithm whose keys do not decode is never equal, bytes or not.
  const auto broken = info(rsaOid, nullptr, 0, bits, 8);
  // The same struct stands on both sides, so a comparison that fell back to plain bytes when
  // decoding fails would answer TRUE. For an OID the layer knows, that fallback must not happen.
  EXPECT_FALSE(CertComparePublicKeyInfo(kEncoding, &broken, &broken));
}

// ---- the token side ----

constexpr char kToken[] = "write";

// Holds one provider handle and one key handle for the tests that work on a token. Open overwrites
// prov_ without releasing it, so a test that opens several containers has to call Release between
// them.
class TokenTest : public LiveHandles {
 protected:
  void Open(const std::string& label) {
    // A failed ASSERT leaves only this function; the calling test goes on with prov_ unset, and
    // its next call then fails too.
    ASSERT_TRUE(CryptAcquireContextW(&prov_, ContainerName(kToken, label).c_str(), u"softhsm2",
                                     PROV_RSA_FULL, 0))
        << DescribeCode(GetLastError());
  }
  // The handles go first, because the base class counts the live ones. The prompt is cleared so
  // that no callback into a finished test's locals remains, and the layer is reset last, when
  // nothing is open, so the next test starts afresh.
  void TearDown() override {
    Release();
    ordavik::crypt::SetPinPrompt(nullptr);
    LiveHandles::TearDown();
    EXPECT_TRUE(ordavik::crypt::ResetCryptLayer());
  }
  // The key goes before the provider it was obtained from. Both handles are zeroed afterwards, so
  // a second call, such as the one in TearDown after a test has already released, does nothing.
  void Release() {
    if (key_ != 0) {
      EXPECT_TRUE(CryptDestroyKey(key_));
    }
    if (prov_ != 0) {
      EXPECT_TRUE(CryptReleaseContext(prov_, 0));
    }
    key_ = prov_ = 0;
  }
  HCRYPTPROV prov_ = 0;
  HCRYPTKEY key_ = 0;
};

// ---- export ----

class Export : public TokenTest {};

TEST_F(Export, GivesTheTokensKeyInOneBlock) {
  TokenDir dir;
  const BuiltToken built = dir.AddToken({kToken,
                                         {{"rsa", {0x01}, KeyClass::Exchange, KeyAlg::Rsa2048},
                                          {"ec", {0x02}, KeyClass::Signature, KeyAlg::EcP256},
                                          {"ed", {0x03}, KeyClass::Signature, KeyAlg::Ed25519}}});
  // The reset comes after the token is built and before the first open, so the layer starts with
  // this token in place and not with a state from before it.
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
  const struct {
    const char* label;
    DWORD keySpec;
  } rows[] = {{"rsa", AT_KEYEXCHANGE}, {"ec", AT_SIGNATURE}, {"ed", AT_SIGNATURE}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].label);
    Open(rows[i].label);
    DWORD size = 0;
    // A null buffer asks for the size alone. It must exceed the bare struct, because the OID text,
    // parameters and key bits lie behind it in the same block.
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov_, rows[i].keySpec, kEncoding, nullptr, &size))
        << DescribeCode(GetLastError());
    ASSERT_GT(size, sizeof(CERT_PUBLIC_KEY_INFO));

    // Elements of 8 bytes give the struct and its pointers proper alignment, which a byte vector
    // does not promise. The size is rounded up and one element added: 100 bytes give 107 / 8 + 1 =
    // 14 elements, or 112 bytes.
    std::vector<std::uint64_t> block((size + 7) / 8 + 1);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
    // One byte too few must fail with ERROR_MORE_DATA and write the full size back, so that a
    // caller can retry with the number it is given.
    DWORD small = size - 1;
    SetLastError(kUntouched);
    EXPECT_FALSE(CryptExportPublicKeyInfo(prov_, rows[i].keySpec, kEncoding, info, &small));
    EXPECT_THAT(GetLastError(), IsCode(ERROR_MORE_DATA));
    EXPECT_EQ(small, size);

    DWORD got = size;
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov_, rows[i].keySpec, kEncoding, info, &got));
    EXPECT_EQ(got, size);
    // Every pointer lies inside the block, so the block stands alone.
    const auto* begin = reinterpret_cast<const BYTE*>(block.data());
    // An empty blob passes whatever its pointer is, since an Ed25519 key has no parameters to
    // point at. Otherwise both the start and the end must lie within the reported size, not merely
    // within the larger buffer.
    const auto inside = [&](const void* p, DWORD n) {
      const auto* b = static_cast<const BYTE*>(p);
      return n == 0 || (b >= begin && b + n <= begin + size);
    };
    EXPECT_TRUE(inside(info->Algorithm.pszObjId, 1));
    EXPECT_TRUE(inside(info->Algorithm.Parameters.pbData, info->Algorithm.Parameters.cbData));
    EXPECT_TRUE(inside(info->PublicKey.pbData, info->PublicKey.cbData));
    EXPECT_EQ(SpkiDer(*info), built.publicKeyInfo[i]);

    // The other class is no pair of this container.
    const DWORD otherSpec = rows[i].keySpec == AT_KEYEXCHANGE ? AT_SIGNATURE : AT_KEYEXCHANGE;
    EXPECT_FALSE(CryptExportPublicKeyInfo(prov_, otherSpec, kEncoding, nullptr, &size));
    EXPECT_THAT(GetLastError(), IsCode(NTE_NO_KEY));
    // The key exists and the specification is right, so only the encoding type, which lacks the
    // X.509 bit, can cause this refusal.
    EXPECT_FALSE(CryptExportPublicKeyInfo(prov_, rows[i].keySpec, 0x2, nullptr, &size));
    EXPECT_THAT(GetLastError(), IsCode(NTE_BAD_FLAGS));
    Release();
  }
}

// Key objects written straight over PKCS#11, in the forms some tokens use
// and the token builder does not: a bare EC point, an Edwards curve named by
// text, an RSA key whose public key object is missing.
struct P11 {
  // Opens the token labelled by kToken for writing, without going through the crypt layer. The
  // TokenDir has to exist by then, since it is what supplies the token this module sees.
  P11() {
    fn = p11_kit_module_load(ordavik::testkit::SoftHsmModulePath().c_str(), 0);
    EXPECT_NE(fn, nullptr);
    EXPECT_THAT(p11_kit_module_initialize(fn), IsCkr(CKR_OK));
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    EXPECT_THAT(fn->C_GetSlotList(CK_TRUE, slots, &count), IsCkr(CKR_OK));
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info{};
      fn->C_GetTokenInfo(slots[i], &info);
      // PKCS#11 pads a label with spaces to a fixed width and adds no NUL, so the string is built
      // with an explicit length. The space after the name makes the match exact: a token called
      // "writer" would not pass for "write".
      if (std::string(reinterpret_cast<char*>(info.label), sizeof info.label)
              .starts_with(std::string(kToken) + " ")) {
        // Objects that stay on the token can only be created in a read-write session, so
        // CKF_RW_SESSION is needed on top of the mandatory serial flag.
        EXPECT_THAT(fn->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                      nullptr, &session),
                    IsCkr(CKR_OK));
      }
    }
    // The PIN is passed with its length, 4, and has no terminator. This login belongs to this
    // object's use of the module; the crypt layer later reads the same objects without one.
    CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
    EXPECT_THAT(fn->C_Login(session, CKU_USER, pin, 4), IsCkr(CKR_OK));
  }
  // Undoes the constructor in reverse: session, module start, module load. The function table must
  // not be used after the release.
  ~P11() {
    fn->C_CloseSession(session);
    p11_kit_module_finalize(fn);
    p11_kit_module_release(fn);
  }
  // The list is taken by value because C_CreateObject wants non-const attributes. Each entry only
  // points at its value, so the caller's variables have to stay alive until this returns.
  void Create(std::vector<CK_ATTRIBUTE> attrs) {
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_THAT(fn->C_CreateObject(session, attrs.data(), attrs.size(), &handle), IsCkr(CKR_OK));
  }
  CK_FUNCTION_LIST* fn = nullptr;
  CK_SESSION_HANDLE session = 0;
};

// For fixed-size values such as classes, key types and CK_BBOOL. A Bytes must go to the overload
// below, because here sizeof would describe the vector object and not its contents. The reference
// keeps temporaries out, whose address would soon be stale.
template <typename T>
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, T& value) {
  return {type, &value, sizeof value};
}
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, Bytes& value) {
  return {type, value.data(), value.size()};
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes PublicDer(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  const int len = i2d_PUBKEY(key, &out);
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}
Bytes OctetParam(EVP_PKEY* key, const char* name) {
  // Room enough for what is asked here: 65 bytes for an uncompressed P-256 point and 32 for an
  // Ed25519 key. The call reports the true length, and the buffer is cut to it.
  Bytes buf(200);
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, name, buf.data(), buf.size(), &len), 1);
  buf.resize(len);
  return buf;
}
// Gives the number big-endian without leading zeros, the form PKCS#11 uses for RSA values. OpenSSL
// allocates the BIGNUM because the pointer starts as null, so it is freed here.
Bytes BnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

TEST_F(Export, BuildsTheKeyFromOtherAttributeForms) {
  TokenDir dir;
  dir.AddToken({kToken, {}});
  Pkey ec(EVP_EC_gen("P-256"));
  Pkey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  Pkey rsa(EVP_RSA_gen(1024));
  {
    // The block ends the direct session before the crypt layer is reset and opens the token, so
    // the objects are complete and this use of the module is over by then.
    P11 p11;
    // These are variables and not constants in the calls because an attribute stores an address.
    // They are shared by the three objects created below.
    CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY, priv = CKO_PRIVATE_KEY;
    CK_KEY_TYPE ecType = CKK_EC, edType = CKK_EC_EDWARDS, rsaType = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    Bytes p256{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    // The curve as a PrintableString: tag 0x13, length 0x0C, then the 12 letters. The P-256
    // parameters above name their curve by OID instead, so the layer has to handle both forms.
    Bytes edName{0x13, 0x0C, 'e', 'd', 'w', 'a', 'r', 'd', 's', '2', '5', '5', '1', '9'};
    // The bare point, 65 bytes beginning with 0x04, without the OCTET STRING header PKCS#11
    // specifies. That header also begins with 0x04, so the first byte does not tell the two forms
    // apart.
    Bytes rawPoint = OctetParam(ec.get(), OSSL_PKEY_PARAM_PUB_KEY);
    // Here the header is present: OCTET STRING tag 0x04 and length 0x20 for the 32 key bytes
    // appended below.
    Bytes edPoint{0x04, 0x20};
    const Bytes edRaw = OctetParam(ed.get(), OSSL_PKEY_PARAM_PUB_KEY);
    edPoint.insert(edPoint.end(), edRaw.begin(), edRaw.end());
    Bytes id1{0x21}, id2{0x22}, id3{0x23};
    char l1[] = "rawec", l2[] = "edname", l3[] = "privrsa";
    // The label's length is given by hand as 5, because sizeof l1 would be 6 and store the NUL.
    // The key may verify but not encrypt, wrap or derive, which makes it a signature key, and the
    // loop below asks for it under AT_SIGNATURE.
    p11.Create({Attr(CKA_CLASS, pub),
                Attr(CKA_KEY_TYPE, ecType),
                Attr(CKA_TOKEN, yes),
                Attr(CKA_PRIVATE, no),
                Attr(CKA_VERIFY, yes),
                Attr(CKA_ENCRYPT, no),
                Attr(CKA_WRAP, no),
                Attr(CKA_DERIVE, no),
                Attr(CKA_ID, id1),
                {CKA_LABEL, l1, 5},
                Attr(CKA_EC_PARAMS, p256),
                Attr(CKA_EC_POINT, rawPoint)});
    p11.Create({Attr(CKA_CLASS, pub),
                Attr(CKA_KEY_TYPE, edType),
                Attr(CKA_TOKEN, yes),
                Attr(CKA_PRIVATE, no),
                Attr(CKA_VERIFY, yes),
                Attr(CKA_ENCRYPT, no),
                Attr(CKA_WRAP, no),
                Attr(CKA_DERIVE, no),
                Attr(CKA_ID, id2),
                {CKA_LABEL, l2, 6},
                Attr(CKA_EC_PARAMS, edName),
                Attr(CKA_EC_POINT, edPoint)});
    // A private key readable without login, and no public key object.
    Bytes n = BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_N),
          e = BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_E),
          d = BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_D),
          p = BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR1),
          q = BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR2),
          dp = BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1),
          dq = BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2),
          qi = BnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    // Only the private object exists, so the layer has to build the public key from its modulus
    // and public exponent. CKA_PRIVATE is false, so both can be read without a login. Signing is
    // the one use allowed, which again puts the key under AT_SIGNATURE.
    p11.Create({Attr(CKA_CLASS, priv),
                Attr(CKA_KEY_TYPE, rsaType),
                Attr(CKA_TOKEN, yes),
                Attr(CKA_PRIVATE, no),
                Attr(CKA_SIGN, yes),
                Attr(CKA_DECRYPT, no),
                Attr(CKA_UNWRAP, no),
                Attr(CKA_DERIVE, no),
                Attr(CKA_ID, id3),
                {CKA_LABEL, l3, 7},
                Attr(CKA_MODULUS, n),
                Attr(CKA_PUBLIC_EXPONENT, e),
                Attr(CKA_PRIVATE_EXPONENT, d),
                Attr(CKA_PRIME_1, p),
                Attr(CKA_PRIME_2, q),
                Attr(CKA_EXPONENT_1, dp),
                Attr(CKA_EXPONENT_2, dq),
                Attr(CKA_COEFFICIENT, qi)});
  }
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
  const struct {
    const char* label;
    EVP_PKEY* key;
  } rows[] = {{"rawec", ec.get()}, {"edname", ed.get()}, {"privrsa", rsa.get()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Open(row.label);
    DWORD size = 0;
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov_, AT_SIGNATURE, kEncoding, nullptr, &size))
        << DescribeCode(GetLastError());
    // Always enough room: 100 bytes give 100 / 8 + 1 = 13 elements, or 104 bytes, and an exact
    // multiple of 8 gets one element to spare.
    std::vector<std::uint64_t> block(size / 8 + 1);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov_, AT_SIGNATURE, kEncoding, info, &size));
    // The reference is the key OpenSSL generated, not anything read from the token, so a mistake
    // made the same way in storing and in reading could not hide.
    EXPECT_EQ(SpkiDer(*info), PublicDer(row.key));
    Release();
  }
}

// ---- storing ----

using ordavik::testkit::Certificates;

// A real certificate for `publicKeyInfo` whose DER is exactly `total` bytes
// long, padded by a private non-critical extension. The issuer signs with
// Ed25519, whose signature is always 64 bytes, so the size a padding gives is
// known after one trial.
Bytes CertificateOfSize(const Bytes& publicKeyInfo, std::size_t total) {
  Pkey issuerKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  // d2i_PUBKEY moves this pointer, so it is a separate variable. Only the public half is loaded;
  // the certificate is signed with the issuer's key, so the subject's private key is not needed.
  const unsigned char* p = publicKeyInfo.data();
  Pkey subjectKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKeyInfo.size())));
  EXPECT_TRUE(issuerKey && subjectKey);
  const auto build = [&](std::size_t padding) {
    // The filler is the same in each build and does not simply repeat every 256 bytes. At i = 0
    // the value is 0, while at i = 256 it is 1792 + 1, which is 1 in a byte, so a block lost or
    // swapped in storage changes the contents.
    Bytes filler(padding);
    for (std::size_t i = 0; i < padding; ++i)
      filler[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::unique_ptr<X509, X509Free> cert(X509_new());
    // An extension's value is itself an OCTET STRING. The filler is first wrapped in one, and the
    // DER of that becomes the contents of the outer one, so the extension holds a well-formed
    // value.
    ASN1_OCTET_STRING* inner = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
    EXPECT_EQ(ASN1_OCTET_STRING_set(inner, filler.data(), static_cast<int>(padding)), 1);
    unsigned char* innerDer = nullptr;
    const int innerLen = i2d_ASN1_OCTET_STRING(inner, &innerDer);
    EXPECT_EQ(ASN1_OCTET_STRING_set(value, innerDer, innerLen), 1);
    X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME* issuer = X509_get_issuer_name(cert.get());
    const auto* cn = reinterpret_cast<const unsigned char*>("large");
    const auto* issuerCn = reinterpret_cast<const unsigned char*>("Ordavik Large CA");
    // The steps are joined by && so that the first failure stops the rest. Signing has to be last
    // because the signature covers all the fields set before it. Ed25519 takes no separate digest,
    // hence the null.
    EXPECT_TRUE(X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
                ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1234) == 1 &&
                X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, cn, -1, -1, 0) == 1 &&
                X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, issuerCn, -1, -1, 0) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) != nullptr &&
                X509_set_pubkey(cert.get(), subjectKey.get()) == 1 && extension != nullptr &&
                X509_add_ext(cert.get(), extension, -1) == 1 &&
                X509_sign(cert.get(), issuerKey.get(), nullptr) > 0);
    // The extension keeps its own copies of the OID and value, and the certificate a copy of the
    // extension, so everything made in this build is freed here.
    X509_EXTENSION_free(extension);
    ASN1_OBJECT_free(oid);
    OPENSSL_free(innerDer);
    ASN1_OCTET_STRING_free(value);
    ASN1_OCTET_STRING_free(inner);
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert.get(), &out);
    Bytes der(out, out + (len > 0 ? len : 0));
    OPENSSL_free(out);
    return der;
  };
  // Both trials are far above 64 KiB, so every enclosing length takes the
  // same number of bytes and the size moves one for one with the padding.
  const std::size_t trial = total - 4096;
  const Bytes first = build(trial);
  return build(trial + (total - first.size()));
}

// Adds a token behind the fault module to the handles of TokenTest. A test builds the token,
// plants faults or not, writes, checks the call counts, and only then reads the token back,
// because reading it back clears the fault state and closes the handles.
class Store : public TokenTest {
 protected:
  // A token with one exchange pair "p" (CKA_ID 0x0A), with or without a
  // certificate, behind the fault module.
  void Build(bool withCertificate) {
    // emplace destroys an earlier TokenDir first, so a test that builds twice must have released
    // its handles and reset the layer before the second call. TokenCertificates does both.
    dir_.emplace(TokenDir::Module::FaultModule);
    PairLayout pair{"p", {0x0A}, KeyClass::Exchange, KeyAlg::EcP256, withCertificate};
    built_ = dir_->AddToken({kToken, {pair}});
    ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
    Open("p");
    ASSERT_TRUE(CryptGetUserKey(prov_, AT_KEYEXCHANGE, &key_)) << DescribeCode(GetLastError());
    // The fault control is made and reset after the container and key are open, so the counts
    // start at zero and cover only what the test does next, not the listing.
    fault_.emplace();
    fault_->Reset();
  }
  DWORD Write(const Bytes& cert) {
    SetLastError(kUntouched);
    // CryptSetKeyParam gets a pointer and no length; the layer takes the size from the DER header.
    // A header that announces more than the vector holds may therefore be passed only where it is
    // refused on the header alone.
    return CryptSetKeyParam(key_, KP_CERTIFICATE, cert.data(), 0) ? ERROR_SUCCESS : GetLastError();
  }
  // Lets go of everything and loads the module afresh before the token is read.
  std::vector<ObjectInfo> TokenCertificates() {
    // Faults are cleared first so that closing and unloading meet none. After this call key_ and
    // prov_ are zero and fault_ is empty, so call counts must be checked beforehand and another
    // write needs a new Build.
    if (fault_) fault_->Reset();
    Release();
    EXPECT_TRUE(ordavik::crypt::ResetCryptLayer());
    fault_.reset();
    return Certificates(kToken);
  }
  void ExpectOnly(const std::vector<ObjectInfo>& certs, const Bytes& value) {
    // ASSERT and not EXPECT, because an empty list must stop here before certs[0] is read.
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0].value, value);
    EXPECT_EQ(certs[0].id, Bytes{0x0A});
    EXPECT_EQ(certs[0].label, "p");
  }
  // Planted faults are lifted before the base class closes handles and unloads the module, so they
  // cannot fail the cleanup. The token folder goes last, so it is still there while the layer
  // shuts down.
  void TearDown() override {
    if (fault_) fault_->Reset();
    TokenTest::TearDown();
    fault_.reset();
    dir_.reset();
  }
  std::optional<TokenDir> dir_;
  std::optional<FaultControl> fault_;
  BuiltToken built_;
};

TEST_F(Store, StoresTheFileBytesOnce) {
  Build(false);
  const Bytes cert = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "first");
  DWORD size = 0;
  // Fixes the starting point: the pair has no certificate, so the size read after the write can
  // only come from that write.
  EXPECT_FALSE(CryptGetKeyParam(key_, KP_CERTIFICATE, nullptr, &size, 0));
  EXPECT_THAT(GetLastError(), IsCode(SCARD_E_NO_SUCH_CERTIFICATE));

  ASSERT_THAT(Write(cert), IsCode(ERROR_SUCCESS));
  EXPECT_TRUE(CryptGetKeyParam(key_, KP_CERTIFICATE, nullptr, &size, 0));
  EXPECT_EQ(size, cert.size());
  EXPECT_EQ(fault_->CallCount("C_CreateObject"), 1u);

  // The same certificate again changes nothing on the token.
  ASSERT_THAT(Write(cert), IsCode(ERROR_SUCCESS));
  // Still one create and no destroy: the layer recognises that the token already holds these
  // bytes. Replacing a certificate by itself would end in the same contents but would show in
  // these counts.
  EXPECT_EQ(fault_->CallCount("C_CreateObject"), 1u);
  EXPECT_EQ(fault_->CallCount("C_DestroyObject"), 0u);

  // A context opened afterwards sees it too (its container came from the
  // provider's latest index).
  HCRYPTPROV again = 0;
  // These two handles are not known to the fixture's Release, so they are freed by hand below;
  // otherwise the live-handle check in TearDown would fail.
  HCRYPTKEY againKey = 0;
  ASSERT_TRUE(CryptAcquireContextW(&again, ContainerName(kToken, "p").c_str(), u"softhsm2",
                                   PROV_RSA_FULL, 0));
  ASSERT_TRUE(CryptGetUserKey(again, AT_KEYEXCHANGE, &againKey));
  EXPECT_TRUE(CryptGetKeyParam(againKey, KP_CERTIFICATE, nullptr, &size, 0));
  EXPECT_TRUE(CryptDestroyKey(againKey));
  EXPECT_TRUE(CryptReleaseContext(again, 0));

  ExpectOnly(TokenCertificates(), cert);
}

TEST_F(Store, ReplaceKeepsOnlyTheNewCertificate) {
  Build(true);
  ASSERT_EQ(Certificates(kToken).size(), 1u);
  const Bytes fresh = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "second");
  // Guards the test itself. With equal bytes the write would be skipped as already stored, and no
  // destroy would follow.
  ASSERT_NE(fresh, built_.storedCertificate[0]);
  ASSERT_THAT(Write(fresh), IsCode(ERROR_SUCCESS));
  EXPECT_EQ(fault_->CallCount("C_DestroyObject"), 1u);
  ExpectOnly(TokenCertificates(), fresh);
}

TEST_F(Store, RefusesWhatIsNoCertificate) {
  Build(true);
  // The certificate is for the right key, so each refusal below is caused by the form of the bytes
  // and not by a key mismatch. The codes are those the Decode table expects for the same kinds of
  // input.
  const Bytes cert = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "other");
  const std::string pem = Pem(cert);
  EXPECT_THAT(Write(Bytes(pem.begin(), pem.end())), IsCode(CRYPT_E_ASN1_BADTAG));
  EXPECT_THAT(Write(LongFormLength(cert)), IsCode(CRYPT_E_ASN1_CORRUPT));
  const Bytes garbage{0x30, 0x03, 0x01, 0x01, 0xFF};
  EXPECT_THAT(Write(garbage), IsCode(CRYPT_E_ASN1_CORRUPT));
  EXPECT_EQ(fault_->CallCount("C_CreateObject"), 0u);
  ExpectOnly(TokenCertificates(), built_.storedCertificate[0]);
}

// Only the header is read, so a few bytes stand for a certificate of any
// announced length.
TEST_F(Store, AnnouncedLengthBeyondTheLimitIsTooLarge) {
  Build(true);
  // The length field counts contents only. 30 83 and three length bytes make a header of 5, so the
  // contents must be limit + 1 - 5 for the whole to be one byte over. With a limit of 1,048,576,
  // that is 1,048,572 + 5 = 1,048,577.
  const std::uint32_t overLimit =
      ordavik::win32::kMaxCertificateBytes + 1 - 5;  // after 5 header bytes
  const struct {
    const char* what;
    Bytes header;
    DWORD code;
  } rows[] = {
      {"limit + 1",
       {0x30, 0x83, static_cast<std::uint8_t>(overLimit >> 16),
        static_cast<std::uint8_t>(overLimit >> 8), static_cast<std::uint8_t>(overLimit)},
       ERROR_FILE_TOO_LARGE},
      {"4 GiB", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, ERROR_FILE_TOO_LARGE},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}, CRYPT_E_ASN1_CORRUPT},
      {"five length bytes", {0x30, 0x85, 0x00, 0x00, 0x00, 0x01, 0x00}, CRYPT_E_ASN1_CORRUPT},
  };
  // The vectors hold little more than a header, so each refusal must come before any contents are
  // read. In the 4 GiB row, 0xFFFFFFFF plus 6 header bytes would wrap to 5 in 32 bits and look
  // small, so a size check has to allow for that.
  for (const auto& row : rows) {
    EXPECT_THAT(Write(row.header), IsCode(row.code)) << row.what;
  }
  EXPECT_EQ(fault_->CallCount("C_CreateObject"), 0u);
  ExpectOnly(TokenCertificates(), built_.storedCertificate[0]);
}

// The largest certificate the store takes is a real one the token holds and
// gives back unchanged.
TEST_F(Store, CertificateOfExactlyTheLimitIsStoredAndReadBack) {
  Build(false);
  const Bytes cert =
      CertificateOfSize(built_.publicKeyInfo[0], ordavik::win32::kMaxCertificateBytes);
  // Checks the arithmetic of CertificateOfSize, on which this test's meaning rests: one byte less
  // would not touch the limit, and one more would be refused.
  ASSERT_EQ(cert.size(), ordavik::win32::kMaxCertificateBytes);
  ASSERT_TRUE(Parse(cert)) << "OpenSSL does not read the padded certificate";

  ASSERT_THAT(Write(cert), IsCode(ERROR_SUCCESS));
  EXPECT_EQ(fault_->CallCount("C_CreateObject"), 1u);
  DWORD size = 0;
  ASSERT_TRUE(CryptGetKeyParam(key_, KP_CERTIFICATE, nullptr, &size, 0))
      << DescribeCode(GetLastError());
  ASSERT_EQ(size, cert.size());
  Bytes back(size);
  ASSERT_TRUE(CryptGetKeyParam(key_, KP_CERTIFICATE, back.data(), &size, 0));
  // The comparison is wrapped in EXPECT_TRUE so that a mismatch prints the short message and not
  // two very large byte lists. The same is done for the token's copy below.
  EXPECT_TRUE(back == cert) << "the crypt layer gave back other bytes";
  const auto certs = TokenCertificates();
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_TRUE(certs[0].value == cert) << "the token holds other bytes";
}

TEST_F(Store, ChecksItsArguments) {
  Build(true);
  const Bytes cert = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "args");
  // Each row spoils one argument of a call that would store `cert`.
  const struct {
    // Fields left out of a row keep the valid defaults, so one argument is wrong at a time. A zero
    // key is an invalid handle, while a live provider handle in the key's place is an invalid
    // parameter: the layer tells an unknown handle from one of the wrong kind.
    const char* what;
    HCRYPTKEY key;
    DWORD param = KP_CERTIFICATE;
    const BYTE* data;
    DWORD flags = 0;
    DWORD code;
  } rows[] = {
      {.what = "no key", .key = 0, .data = cert.data(), .code = ERROR_INVALID_HANDLE},
      {.what = "a context for a key",
       .key = prov_,
       .data = cert.data(),
       .code = ERROR_INVALID_PARAMETER},
      {.what = "other parameter",
       .key = key_,
       .param = KP_CERTIFICATE + 1,
       .data = cert.data(),
       .code = NTE_BAD_TYPE},
      {.what = "flags", .key = key_, .data = cert.data(), .flags = 1, .code = NTE_BAD_FLAGS},
      {.what = "no data", .key = key_, .data = nullptr, .code = ERROR_INVALID_PARAMETER},
  };
  for (const auto& row : rows) {
    SetLastError(kUntouched);
    EXPECT_FALSE(CryptSetKeyParam(row.key, row.param, row.data, row.flags)) << row.what;
    EXPECT_THAT(GetLastError(), IsCode(row.code)) << row.what;
  }
  EXPECT_EQ(fault_->CallCount("C_CreateObject"), 0u);
  ExpectOnly(TokenCertificates(), built_.storedCertificate[0]);
}

TEST_F(Store, PairWithoutIdCannotTakeOne) {
  // Sets up the token by hand, since Build always gives the pair a CKA_ID. The fault module is not
  // involved, so fault_ stays empty and there are no call counts to check here.
  dir_.emplace(TokenDir::Module::SoftHsm);
  dir_->AddToken({kToken, {{"p", {}, KeyClass::Exchange, KeyAlg::EcP256}}});
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
  Open("p");
  ASSERT_TRUE(CryptGetUserKey(prov_, AT_KEYEXCHANGE, &key_));
  // The certificate is for another key as well, yet the code is NTE_BAD_TYPE and not
  // NTE_BAD_PUBLIC_KEY. The missing CKA_ID, without which a certificate cannot be tied to the
  // pair, is thus reported ahead of the key mismatch.
  EXPECT_THAT(Write(TokenDir::ForeignCertificate()), IsCode(NTE_BAD_TYPE));
  EXPECT_TRUE(TokenCertificates().empty());
}

// The label a certificate is stored with: the pair's own, else one a person
// can read from the certificate's subject, so that NSS and PKCS#11 tools name
// it. Each row is one pair of the same token.
TEST_F(Store, CertificateLabelNamesIt) {
  // Where a subject has several common names the last one counts, so Team then Bob gives Bob.
  // Without a usable one, and an empty one is not usable, the whole subject is written with its
  // last part first and commas inside values escaped. An empty subject leaves the label empty.
  const struct {
    const char* what;
    std::string pairLabel;
    ordavik::testkit::SubjectName subject;
    std::string stored;
  } rows[] = {
      {"pair label kept", "pair one", {{"CN", "Someone Else"}}, "pair one"},
      {"common name", "", {{"O", "Ordavik"}, {"CN", "Alice"}}, "Alice"},
      {"common name in UTF-8", "", {{"CN", "Алиса Ёлкина"}}, "Алиса Ёлкина"},
      {"the most specific common name", "", {{"CN", "Team"}, {"CN", "Bob"}}, "Bob"},
      {"no common name", "", {{"C", "RU"}, {"O", "Ордавик, АО"}}, "O=Ордавик\\, АО,C=RU"},
      {"empty common name", "", {{"O", "Org"}, {"CN", ""}}, "CN=,O=Org"},
      {"empty subject", "", {}, ""},
  };
  dir_.emplace(TokenDir::Module::SoftHsm);
  TokenLayout layout{kToken, {}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Each row's pair gets its own CKA_ID, from 0x10 for the first to 0x16 for the seventh. The ID
    // ties a row to its container when the pair has no label, and to its certificate when the
    // token is read back.
    layout.pairs.push_back({rows[i].pairLabel, {static_cast<std::uint8_t>(0x10 + i)}});
  }
  built_ = dir_->AddToken(layout);
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    // A pair without a label is named after its CKA_ID.
    char hex[3];
    // Two hex digits and the NUL fill the three characters. The second row, with no label, has ID
    // 0x11 and is opened as container "11".
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(0x10 + i));
    Open(row.pairLabel.empty() ? hex : row.pairLabel);
    ASSERT_TRUE(CryptGetUserKey(prov_, AT_KEYEXCHANGE, &key_)) << row.what;
    const Bytes cert = TokenDir::IssueCertificate(built_.publicKeyInfo[i], row.subject);
    EXPECT_THAT(Write(cert), IsCode(ERROR_SUCCESS)) << row.what;
    Release();
  }
  const auto certs = TokenCertificates();
  ASSERT_EQ(certs.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Bytes id{static_cast<std::uint8_t>(0x10 + i)};
    // Looked up by ID because the token need not list its certificates in the order they were
    // written.
    const auto it =
        std::find_if(certs.begin(), certs.end(), [&id](const ObjectInfo& c) { return c.id == id; });
    ASSERT_NE(it, certs.end()) << rows[i].what;
    EXPECT_EQ(it->label, rows[i].stored) << rows[i].what;
  }
}

// The calls a write makes, as the fault module saw them, in order.
std::vector<std::string> CallsSinceReset(const FaultControl& fault) {
  std::vector<std::string> names;
  // The fault module numbers calls from 1, so the loop runs up to and including the total.
  for (unsigned long n = 1; n <= fault.CallTotal(); ++n) names.push_back(fault.CallName(n));
  return names;
}

// On a slow token every call is a round trip, so a write asks only what its
// guarantees need: one search of the pair's objects and one read of each,
// one search of its certificates just before the create, the create and one
// read back, the destroys of older certificates, and one last look for other
// writers.
TEST_F(Store, AWriteMakesOnlyTheCallsItNeeds) {
  // The token checked and the session opened.
  const std::vector<std::string> start{"C_GetTokenInfo", "C_OpenSession"};
  // The search for the pair's key objects by class and CKA_ID lists its
  // public key (its private key is not visible before a login), read once;
  // a short batch ends it, as it ends the listing's.
  const auto pairSearch = [](int objects) {
    // One search is three calls, followed by one attribute read for each object found.
    // pairSearch(1) is therefore four calls, with a single C_FindObjects, unlike searchOne below,
    // which needs two.
    std::vector<std::string> calls{"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal"};
    calls.insert(calls.end(), static_cast<std::size_t>(objects), "C_GetAttributeValue");
    return calls;
  };
  // The search of the pair's certificates just before the create, ended by
  // an empty batch.
  const std::vector<std::string> search{"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal"};
  const auto concat = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // A search that finds one certificate needs one more batch to end, and
  // one read of what it found.
  const std::vector<std::string> searchOne{"C_FindObjectsInit", "C_FindObjects", "C_FindObjects",
                                           "C_FindObjectsFinal", "C_GetAttributeValue"};
  const std::vector<std::string> create{"C_CreateObject", "C_GetAttributeValue"};
  const std::vector<std::string> end{"C_CloseSession"};
  const struct {
    // The sequences are compared whole, so an extra call, a missing one or a changed order fails.
    // A first certificate takes 2 + 4 + 3 + 2 + 5 + 1 = 17 calls. Replacing one takes 20: its
    // earlier search costs two more, and the old certificate is destroyed, after the new one has
    // been created and read back.
    const char* what;
    bool older;
    std::vector<std::string> calls;
  } rows[] = {
      {"a first certificate", false,
       concat({start, pairSearch(1), search, create, searchOne, end})},
      {"replacing one", true,
       concat({start, pairSearch(1), searchOne, create, {"C_DestroyObject"}, searchOne, end})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Build(row.older);
    const Bytes cert = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "counted");
    ASSERT_THAT(Write(cert), IsCode(ERROR_SUCCESS));
    // Must come before TokenCertificates, which resets the fault module's record. That call also
    // closes everything, so the next row can build its token anew.
    EXPECT_EQ(CallsSinceReset(*fault_), row.calls);
    ExpectOnly(TokenCertificates(), cert);
  }
}

// A write that meets a fault, on a pair that already has a certificate.
struct FaultCase {
  const char* name;
  // Runs after Build, so the token is listed and its key opened without faults, and only the write
  // meets them.
  std::function<void(const FaultControl&)> arrange;
  // With a prompt installed, nullopt means the user cancelled. With none installed it is not used.
  std::optional<std::string> pinAnswer = std::nullopt;  // what the prompt answers
  bool withPrompt = false;                              // a prompt is installed
  DWORD code;                                           // ERROR_SUCCESS: the new one is stored
  // Zero is checked too: several rows install a prompt that must not be asked.
  int prompts = 0;                                      // times the prompt must be asked
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class StoreFault : public Store, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(StoreFault, NeverLosesTheOldCertificate) {
  const FaultCase& c = GetParam();
  Build(true);
  int asked = 0;
  if (c.withPrompt) {
    ordavik::crypt::SetPinPrompt(AnsweringPin([&](const ordavik::crypt::PinRequest& request) {
      ++asked;
      EXPECT_EQ(request.tokenLabel, kToken);
      return c.pinAnswer;
    }));
  }
  // Has to follow Build, whose Reset would wipe the faults again. Call numbers in the rows, such
  // as the first C_CreateObject, count from that reset.
  c.arrange(*fault_);
  const Bytes fresh = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "replacement");
  EXPECT_THAT(Write(fresh), IsCode(c.code));
  EXPECT_EQ(asked, c.prompts);
  const auto certs = TokenCertificates();
  // The rule for all rows: the token ends with exactly one certificate, the new one after success
  // and the old one after any failure. Neither both nor none is accepted.
  ExpectOnly(certs, c.code == ERROR_SUCCESS ? fresh : built_.storedCertificate[0]);
}

const std::string kRightPin = "1234";

// When the destroy of the old certificate fails for good, as in removed_while_replacing, the new
// one is already on the token. For the old one to be the only one left, the write must take its
// own object back before it reports the error.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreFault,
    ::testing::Values(
        FaultCase{
            .name = "token_full",
            .arrange =
                [](const FaultControl& f) { f.FailCall("C_CreateObject", 1, CKR_DEVICE_MEMORY); },
            .code = SCARD_E_WRITE_TOO_MANY},
        // SoftHSM2 on a full file system: CKR_OK, and nothing kept.
        FaultCase{.name = "create_keeps_nothing",
                  .arrange = [](const FaultControl& f) { f.CreateKeepsNothing(1); },
                  .code = ORDAVIK_E_NOT_KEPT},
        FaultCase{.name = "token_removed",
                  .arrange = [](const FaultControl& f) { f.RemoveToken(true); },
                  .code = SCARD_W_REMOVED_CARD},
        FaultCase{
            .name = "removed_while_replacing",
            .arrange =
                [](const FaultControl& f) { f.FailCall("C_DestroyObject", 1, CKR_DEVICE_REMOVED); },
            .code = SCARD_W_REMOVED_CARD},
        FaultCase{.name = "write_protected",
                  .arrange = [](const FaultControl& f) { f.TokenFlags(CKF_WRITE_PROTECTED, 0); },
                  .code = ERROR_WRITE_PROTECT},
        FaultCase{.name = "login_right_pin",
                  .arrange = [](const FaultControl& f) { f.RequireLogin(true); },
                  .pinAnswer = kRightPin,
                  .withPrompt = true,
                  .code = ERROR_SUCCESS,
                  .prompts = 1},
        FaultCase{.name = "login_wrong_pin",
                  .arrange = [](const FaultControl& f) { f.RequireLogin(true); },
                  .pinAnswer = std::string("0000"),
                  .withPrompt = true,
                  .code = SCARD_W_WRONG_CHV,
                  .prompts = 1},
        FaultCase{.name = "login_cancelled",
                  .arrange = [](const FaultControl& f) { f.RequireLogin(true); },
                  .withPrompt = true,
                  .code = SCARD_W_CANCELLED_BY_USER,
                  .prompts = 1},
        FaultCase{.name = "login_without_prompt",
                  .arrange = [](const FaultControl& f) { f.RequireLogin(true); },
                  .code = SCARD_W_CANCELLED_BY_USER},
        FaultCase{.name = "pin_locked",
                  .arrange =
                      [](const FaultControl& f) {
                        // The prompt would give the right PIN, but the expected number of prompts
                        // is zero: a locked PIN is seen from the token's flags before anyone is
                        // asked to type it.
                        f.RequireLogin(true);
                        f.TokenFlags(CKF_USER_PIN_LOCKED, 0);
                      },
                  .pinAnswer = kRightPin,
                  .withPrompt = true,
                  .code = SCARD_W_CHV_BLOCKED},
        // TPM tokens refuse a write on a read-write session as read-only
        // until the user logs in, and say so by CKF_LOGIN_REQUIRED.
        FaultCase{.name = "read_only_until_login_right_pin",
                  .arrange = [](const FaultControl& f) { f.RequireLoginReadOnly(true); },
                  .pinAnswer = kRightPin,
                  .withPrompt = true,
                  .code = ERROR_SUCCESS,
                  .prompts = 1},
        FaultCase{.name = "read_only_until_login_wrong_pin",
                  .arrange = [](const FaultControl& f) { f.RequireLoginReadOnly(true); },
                  .pinAnswer = std::string("0000"),
                  .withPrompt = true,
                  .code = SCARD_W_WRONG_CHV,
                  .prompts = 1},
        FaultCase{.name = "read_only_until_login_pin_locked",
                  .arrange =
                      [](const FaultControl& f) {
                        // The same rule on the path where the write is first refused as read-only:
                        // the locked flag is honoured before the prompt.
                        f.RequireLoginReadOnly(true);
                        f.TokenFlags(CKF_USER_PIN_LOCKED, 0);
                      },
                  .pinAnswer = kRightPin,
                  .withPrompt = true,
                  .code = SCARD_W_CHV_BLOCKED},
        FaultCase{.name = "read_only_without_login_required",
                  .arrange =
                      [](const FaultControl& f) {
                        // The second argument of TokenFlags takes flags away. Without
                        // CKF_LOGIN_REQUIRED a read-only refusal is final, so it is reported as
                        // write protection and nobody is asked for a PIN that could not help.
                        f.RequireLoginReadOnly(true);
                        f.TokenFlags(0, CKF_LOGIN_REQUIRED);
                      },
                  .pinAnswer = kRightPin,
                  .withPrompt = true,
                  .code = ERROR_WRITE_PROTECT},
        FaultCase{.name = "read_only_after_login",
                  .arrange =
                      [](const FaultControl& f) {
                        // The first create is refused for want of a login, the PIN is asked for
                        // once, and the second create is refused as read-only all the same. The
                        // write must then give up and not ask again.
                        f.RequireLoginReadOnly(true);
                        f.FailCall("C_CreateObject", 2, CKR_SESSION_READ_ONLY, true);
                      },
                  .pinAnswer = kRightPin,
                  .withPrompt = true,
                  .code = ERROR_WRITE_PROTECT,
                  .prompts = 1},
        FaultCase{.name = "destroy_read_only_until_login",
                  .arrange =
                      [](const FaultControl& f) {
                        // Here the create succeeds without a login and only the first destroy is
                        // refused as read-only. One prompt and a second destroy must finish the
                        // replacement, so the login retry has to cover the destroy as well as the
                        // create.
                        f.TokenFlags(CKF_LOGIN_REQUIRED, 0);
                        f.FailCall("C_DestroyObject", 1, CKR_SESSION_READ_ONLY);
                      },
                  .pinAnswer = kRightPin,
                  .withPrompt = true,
                  .code = ERROR_SUCCESS,
                  .prompts = 1},
        FaultCase{.name = "pin_pad",
                  .arrange =
                      [](const FaultControl& f) {
                        // The PIN is entered on the device, so the installed prompt must stay
                        // unused. Its answer is nullopt, so asking it by mistake would show up as
                        // a cancelled write as well as in the count.
                        f.RequireLogin(true);
                        f.TokenFlags(CKF_PROTECTED_AUTHENTICATION_PATH, 0);
                        f.PadPin(kRightPin);
                      },
                  .withPrompt = true,
                  .code = ERROR_SUCCESS},
        FaultCase{.name = "pin_pad_wrong",
                  .arrange =
                      [](const FaultControl& f) {
                        // A login that fails on the pad gives the same code as a wrong PIN typed
                        // at the prompt, and the write must not fall back to that prompt.
                        f.RequireLogin(true);
                        f.TokenFlags(CKF_PROTECTED_AUTHENTICATION_PATH, 0);
                        f.PadPin("");
                      },
                  .withPrompt = true,
                  .code = SCARD_W_WRONG_CHV}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- another token in the pair's slot ----

// The slot of the token with `serial`, as SoftHSM2 (and so the fault module
// in front of it) numbers it.
CK_SLOT_ID SlotOfSerial(const std::string& serial) {
  // Asks SoftHSM2 directly and not through the fault module, so planted faults and call counts do
  // not affect the lookup and are not affected by it.
  CK_FUNCTION_LIST* fn = p11_kit_module_load(ordavik::testkit::SoftHsmModulePath().c_str(), 0);
  if (fn == nullptr || p11_kit_module_initialize(fn) != CKR_OK) {
    ADD_FAILURE() << "SoftHSM2 does not start";
    return 0;
  }
  CK_SLOT_ID slots[16];
  CK_ULONG count = 16;
  CK_SLOT_ID found = 0;
  // Kept apart from found because 0 is a valid slot number and cannot stand for "not found".
  bool seen = false;
  if (fn->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK) {
    for (CK_ULONG i = 0; i < count && !seen; ++i) {
      CK_TOKEN_INFO info{};
      if (fn->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
      std::string text(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
      // Serial numbers are padded with spaces to a fixed width. A text of spaces only gives npos,
      // and npos + 1 is 0, so the whole text is erased.
      text.erase(text.find_last_not_of(' ') + 1);
      if (text == serial) {
        found = slots[i];
        seen = true;
      }
    }
  }
  p11_kit_module_finalize(fn);
  p11_kit_module_release(fn);
  EXPECT_TRUE(seen) << "no slot holds the token " << serial;
  return found;
}

// Between the listing and the write, the pair's token is taken out of its
// slot and another put in with the same label and serial, holding a pair
// under the same CKA_ID with another key. The write finds that pair afresh
// and refuses the certificate; neither token changes.
TEST_F(TokenTest, ATokenSwappedInItsSlotTakesNoCertificateOfAnotherKey) {
  TokenDir dir(TokenDir::Module::FaultModule);
  // One layout serves both tokens, so label and CKA_ID of the pair agree and only the generated
  // keys differ. The ASSERT_NE below makes sure they do.
  const PairLayout pair{"p", {0x0A}, KeyClass::Exchange, KeyAlg::EcP256};
  const BuiltToken listed = dir.AddToken({kToken, {pair}});
  const BuiltToken other = dir.AddToken({"other", {pair}});
  ASSERT_NE(listed.publicKeyInfo[0], other.publicKeyInfo[0]);
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
  Open("p");
  ASSERT_TRUE(CryptGetUserKey(prov_, AT_KEYEXCHANGE, &key_)) << DescribeCode(GetLastError());

  const FaultControl fault;
  fault.Reset();
  // Done after the key handle is open, so the handle belongs to the first token while calls to its
  // slot now reach the second.
  fault.SwapToken(true, SlotOfSerial(listed.serial), SlotOfSerial(other.serial));
  // Issued for the key the layer saw when it listed the token. A write that trusted that listing
  // would accept it; only reading the key in the slot again can refuse it.
  const Bytes cert = TokenDir::IssueCertificate(listed.publicKeyInfo[0], "for the listed key");
  SetLastError(kUntouched);
  EXPECT_FALSE(CryptSetKeyParam(key_, KP_CERTIFICATE, cert.data(), 0));
  EXPECT_THAT(GetLastError(), IsCode(NTE_BAD_PUBLIC_KEY));
  EXPECT_EQ(fault.CallCount("C_CreateObject"), 0u);
  // Ends the swap before the handles are closed and the tokens are read, so each token is seen
  // under its own label again.
  fault.Reset();

  Release();
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
  EXPECT_TRUE(Certificates(kToken).empty()) << "the listed token, out of its slot";
  EXPECT_TRUE(Certificates("other").empty()) << "the token put in its place";
}

}  // namespace
}  // namespace ordavik::crypt_test
