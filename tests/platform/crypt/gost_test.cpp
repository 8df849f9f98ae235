// SPDX-License-Identifier: Apache-2.0
// GOST R 34.10 key pairs (2001, 2012 with 256 and 512 bits) through the key
// store: their public key exported as certificates carry it, compared with
// certificates made by the GOST engine and by plain OpenSSL, and their
// certificates stored. This executable runs twice, once with an OpenSSL
// configuration that loads the GOST engine and once with none: every answer
// must be the same.
#define CK_DISABLE_TRUE_FALSE 1
#include <p11-kit/pkcs11.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/crypt/testing.h"
#include "platform/crypt/wincrypt.h"
#include "platform/win32/codes.h"
#include "testkit/codes.h"
#include "testkit/faultmod.h"
#include "testkit/token.h"
#include "tests/platform/crypt/calls.h"

using ordavik::testkit::DescribeCode;
using ordavik::testkit::IsCode;

namespace ordavik::crypt_test {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kToken[] = "gost";

Bytes ReadData(const std::string& name) {
  std::ifstream in(std::string(ORDAVIK_GOST_DATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes Tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<std::uint8_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Oid(const char* dotted) {
  ASN1_OBJECT* obj = OBJ_txt2obj(dotted, 1);
  unsigned char* der = nullptr;
  const int len = i2d_ASN1_OBJECT(obj, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  ASN1_OBJECT_free(obj);
  return out;
}

// A public key as CertComparePublicKeyInfo takes it, owning its bytes.
struct KeyInfo {
  std::string oid;
  Bytes parameters;
  Bytes bits;
  CERT_PUBLIC_KEY_INFO info() {
    CERT_PUBLIC_KEY_INFO i{};
    i.Algorithm.pszObjId = oid.data();
    i.Algorithm.Parameters = {static_cast<DWORD>(parameters.size()), parameters.data()};
    i.PublicKey = {static_cast<DWORD>(bits.size()), bits.data(), 0};
    return i;
  }
};

KeyInfo FromInfo(const CERT_PUBLIC_KEY_INFO& i) {
  KeyInfo k;
  k.oid = i.Algorithm.pszObjId;
  k.parameters.assign(i.Algorithm.Parameters.pbData,
                      i.Algorithm.Parameters.pbData + i.Algorithm.Parameters.cbData);
  k.bits.assign(i.PublicKey.pbData, i.PublicKey.pbData + i.PublicKey.cbData);
  return k;
}

Bytes Der(const KeyInfo& k) {
  return Tlv(0x30, Cat({Tlv(0x30, Cat({Oid(k.oid.c_str()), k.parameters})),
                        Tlv(0x03, Cat({Bytes{0}, k.bits}))}));
}

// The key of a certificate as the crypt layer decodes it.
KeyInfo CertificateKey(const Bytes& der) {
  PCCERT_CONTEXT cert =
      CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
  EXPECT_NE(cert, nullptr) << DescribeCode(GetLastError());
  if (cert == nullptr) return {};
  KeyInfo k = FromInfo(cert->pCertInfo->SubjectPublicKeyInfo);
  CertFreeCertificateContext(cert);
  return k;
}

bool Same(KeyInfo a, KeyInfo b) {
  const CERT_PUBLIC_KEY_INFO ia = a.info();
  const CERT_PUBLIC_KEY_INFO ib = b.info();
  return CertComparePublicKeyInfo(kEncoding, &ia, &ib) == TRUE;
}

// The parts of a GOST key: its parameter set (first OID of the parameters)
// and its value (inside the OCTET STRING the bits hold).
Bytes ParamSet(const KeyInfo& k) {
  // SEQUENCE { OID ... }: the OID starts after the SEQUENCE's 2-byte header.
  const std::size_t len = k.parameters[3];
  return Bytes(k.parameters.begin() + 2, k.parameters.begin() + 4 + static_cast<long>(len));
}
Bytes Value(const KeyInfo& k) {
  const std::size_t header = k.bits[1] == 0x81 ? 3 : 2;
  return Bytes(k.bits.begin() + static_cast<long>(header), k.bits.end());
}

// ---- the run's OpenSSL configuration ----

TEST(GostEngine, IsLoadedExactlyWhenTheRunSaysSo) {
  // OpenSSL itself (not the crypt layer) decodes a GOST key only through the
  // engine, so this tells which of the two runs this is.
  const Bytes der = Der(CertificateKey(ReadData("2012-256-tc26a.cer")));
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  const bool engine = key != nullptr;
  EVP_PKEY_free(key);
  ERR_clear_error();
  const char* expected = std::getenv("ORDAVIK_EXPECT_GOST_ENGINE");
  EXPECT_EQ(engine, expected != nullptr && std::string(expected) == "1");
}

// ---- comparison ----

struct CompareCase {
  const char* name;
  KeyInfo (*a)();
  KeyInfo (*b)();
  bool equal;
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

KeyInfo Kat2001() { return CertificateKey(ReadData("2001.cer")); }
KeyInfo Kat256() { return CertificateKey(ReadData("2012-256-cryptopro.cer")); }
KeyInfo Kat512() { return CertificateKey(ReadData("2012-512.cer")); }

KeyInfo WithoutDigest(KeyInfo k) {
  k.parameters = Tlv(0x30, ParamSet(k));
  return k;
}

class Compare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(Compare, GostKeysByAlgorithmParameterSetAndBytes) {
  EXPECT_EQ(Same(GetParam().a(), GetParam().b()), GetParam().equal);
  EXPECT_EQ(Same(GetParam().b(), GetParam().a()), GetParam().equal);
}

const CompareCase kCompareCases[] = {
    {.name = "same_2001", .a = Kat2001, .b = Kat2001, .equal = true},
    {.name = "2001_without_digest",
     .a = Kat2001,
     .b = [] { return WithoutDigest(Kat2001()); },
     .equal = true},
    {.name = "2001_with_encryption_set",
     .a = Kat2001,
     .b =
         [] {
           KeyInfo k = Kat2001();
           k.parameters =
               Tlv(0x30, Cat({ParamSet(k), Oid("1.2.643.2.2.30.1"), Oid("1.2.643.2.2.31.1")}));
           return k;
         },
     .equal = true},
    {.name = "256_without_digest",
     .a = Kat256,
     .b = [] { return WithoutDigest(Kat256()); },
     .equal = true},
    {.name = "512_without_digest",
     .a = Kat512,
     .b = [] { return WithoutDigest(Kat512()); },
     .equal = true},
    {.name = "other_parameter_set",
     .a = Kat256,
     .b =
         [] {
           KeyInfo k = Kat256();
           k.parameters = Tlv(0x30, Oid("1.2.643.2.2.35.3"));
           return k;
         },
     .equal = false},
    {.name = "other_bytes",
     .a = Kat256,
     .b =
         [] {
           KeyInfo k = Kat256();
           k.bits.back() ^= 1;
           return k;
         },
     .equal = false},
    {.name = "2001_and_2012_share_bytes",
     .a = Kat2001,
     .b =
         [] {
           KeyInfo k = Kat2001();
           k.oid = "1.2.643.7.1.1.1.1";
           return k;
         },
     .equal = false},
    {.name = "gost_and_ec",
     .a = Kat256,
     .b = [] { return CertificateKey(TokenDir::ForeignCertificate()); },
     .equal = false},
    {.name = "malformed_gost_bits",
     .a = Kat256,
     .b =
         [] {
           KeyInfo k = Kat256();
           k.bits[0] = 0x03;  // no OCTET STRING inside
           return k;
         },
     .equal = false},
};

INSTANTIATE_TEST_SUITE_P(Table, Compare, ::testing::ValuesIn(kCompareCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- a token's GOST pairs ----

struct TokenCase {
  const char* name;
  const char* certificate;  // known-answer certificate whose key the pair holds
  KeyAlg alg;
  bool vendor512;  // the pair is presented as the TC26 512-bit vendor type
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class GostToken : public CryptLayerTest, public ::testing::WithParamInterface<TokenCase> {
 protected:
  void TearDown() override {
    if (fault_) fault_->Reset();
    fault_.reset();
    CryptLayerTest::TearDown();
  }
  std::optional<FaultControl> fault_;
};

TEST_P(GostToken, ExportsComparesAndStores) {
  const TokenCase& c = GetParam();
  const Bytes kat = ReadData(c.certificate);
  const KeyInfo katKey = CertificateKey(kat);
  // Only the vendor type needs the pass-through module; every other row is
  // SoftHSM2 itself, with the key objects as it stores them.
  TokenDir dir(c.vendor512 ? TokenDir::Module::FaultModule : TokenDir::Module::SoftHsm);
  PairLayout exchange{"g", {0x47}, KeyClass::Exchange, c.alg};
  exchange.gostValue = Value(katKey);
  exchange.gostParamSet = ParamSet(katKey);
  // A GOST signature pair beside it: the same rule tells the two apart.
  const PairLayout signature{"g", {0x48}, KeyClass::Signature, c.alg};
  const BuiltToken built = dir.AddToken({kToken, {exchange, signature}});
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());

  // The module is loaded (and the fault module steered) before the token is
  // first read, so the listing already sees the presented key type.
  HCRYPTPROV verify = 0;
  ASSERT_TRUE(
      CryptAcquireContextW(&verify, nullptr, u"softhsm2", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  if (c.vendor512) {
    fault_.emplace();
    fault_->Reset();
    fault_->KeyTypeAlias(CKK_GOSTR3410, ordavik::testkit::kCkkGostR3410_512);
  }
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, ContainerName(kToken, "g").c_str(), u"softhsm2",
                                   PROV_RSA_FULL, 0))
      << DescribeCode(GetLastError());
  EXPECT_TRUE(CryptReleaseContext(verify, 0));

  for (const DWORD keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    SCOPED_TRACE(keySpec);
    DWORD size = 0;
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov, keySpec, kEncoding, nullptr, &size))
        << DescribeCode(GetLastError());
    std::vector<std::uint64_t> block(size / 8 + 1);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov, keySpec, kEncoding, info, &size));
    // Exactly the encoding the kit writes for the pair, independently.
    EXPECT_EQ(Der(FromInfo(*info)), built.publicKeyInfo[keySpec == AT_KEYEXCHANGE ? 0 : 1]);
    if (keySpec == AT_KEYEXCHANGE) {
      EXPECT_TRUE(Same(FromInfo(*info), katKey)) << "the engine's certificate is for this key";
      EXPECT_FALSE(Same(FromInfo(*info), CertificateKey(TokenDir::ForeignCertificate(c.alg))));
    }
  }

  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
  DWORD size = 0;
  EXPECT_FALSE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
  EXPECT_THAT(GetLastError(), IsCode(SCARD_E_NO_SUCH_CERTIFICATE));
  // Plain OpenSSL's certificate for another key of the kind is refused.
  const Bytes other = TokenDir::ForeignCertificate(c.alg);
  EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, other.data(), 0));
  EXPECT_THAT(GetLastError(), IsCode(NTE_BAD_PUBLIC_KEY));
  ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, kat.data(), 0)) << DescribeCode(GetLastError());
  EXPECT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
  EXPECT_EQ(size, kat.size());
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));

  std::vector<Bytes> stored;
  for (const auto& o :
       ordavik::testkit::ReadTokenObjects(ordavik::testkit::SoftHsmModulePath(), kToken)) {
    if (o.cls == CKO_CERTIFICATE) {
      EXPECT_EQ(o.id, Bytes{0x47});
      stored.push_back(o.value);
    }
    // SoftHSM2 itself holds every GOST key, 512-bit ones included, as
    // CKK_GOSTR3410: the vendor type exists only as the fault module shows it.
    if (o.cls == CKO_PUBLIC_KEY) {
      EXPECT_EQ(o.keyType, CKK_GOSTR3410);
    }
  }
  EXPECT_EQ(stored, std::vector<Bytes>{kat});
}

const TokenCase kTokenCases[] = {
    {.name = "r3410_2001", .certificate = "2001.cer", .alg = KeyAlg::Gost2001, .vendor512 = false},
    {.name = "r3410_2012_256_cryptopro",
     .certificate = "2012-256-cryptopro.cer",
     .alg = KeyAlg::Gost2012_256,
     .vendor512 = false},
    {.name = "r3410_2012_256_tc26",
     .certificate = "2012-256-tc26a.cer",
     .alg = KeyAlg::Gost2012_256Tc26,
     .vendor512 = false},
    // One certificate for both forms of a 512-bit key.
    {.name = "r3410_2012_512_as_softhsm2_stores_it",
     .certificate = "2012-512.cer",
     .alg = KeyAlg::Gost2012_512,
     .vendor512 = false},
    {.name = "r3410_2012_512_vendor_type",
     .certificate = "2012-512.cer",
     .alg = KeyAlg::Gost2012_512,
     .vendor512 = true},
};

INSTANTIATE_TEST_SUITE_P(Table, GostToken, ::testing::ValuesIn(kTokenCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A GOST value whose length does not fit its parameter set is no key: it is
// not exported, and no certificate is stored for it.
struct MisfitCase {
  const char* name;
  KeyAlg alg;         // the kind the kit stores (its parameter set unless one is given)
  std::size_t bytes;  // CKA_VALUE's length
  Bytes paramSet;     // DER OID; empty: the kind's own
  bool vendor512;     // presented as the TC26 512-bit vendor type
};

void PrintTo(const MisfitCase& c, std::ostream* os) { *os << c.name; }

class GostMisfit : public CryptLayerTest, public ::testing::WithParamInterface<MisfitCase> {};

TEST_P(GostMisfit, IsNoKey) {
  const MisfitCase& c = GetParam();
  TokenDir dir(c.vendor512 ? TokenDir::Module::FaultModule : TokenDir::Module::SoftHsm);
  PairLayout pair{"m", {0x4D}, KeyClass::Exchange, c.alg};
  pair.gostValue.assign(c.bytes, 0x5A);
  pair.gostParamSet = c.paramSet;
  const BuiltToken built = dir.AddToken({kToken, {pair}});
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
  HCRYPTPROV verify = 0;
  ASSERT_TRUE(
      CryptAcquireContextW(&verify, nullptr, u"softhsm2", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  std::optional<FaultControl> fault;
  if (c.vendor512) {
    fault.emplace();
    fault->Reset();
    fault->KeyTypeAlias(CKK_GOSTR3410, ordavik::testkit::kCkkGostR3410_512);
  }
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, ContainerName(kToken, "m").c_str(), u"softhsm2",
                                   PROV_RSA_FULL, 0))
      << "the pair is listed all the same: " << DescribeCode(GetLastError());
  EXPECT_TRUE(CryptReleaseContext(verify, 0));
  DWORD size = 0;
  EXPECT_FALSE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, kEncoding, nullptr, &size));
  EXPECT_THAT(GetLastError(), IsCode(NTE_BAD_KEY));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
  // A certificate holding exactly the stored bytes is refused too.
  const Bytes cert = TokenDir::IssueCertificate(built.publicKeyInfo[0]);
  EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, cert.data(), 0));
  EXPECT_THAT(GetLastError(), IsCode(NTE_BAD_KEY));
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  if (fault) fault->Reset();
  for (const auto& o :
       ordavik::testkit::ReadTokenObjects(ordavik::testkit::SoftHsmModulePath(), kToken)) {
    EXPECT_NE(o.cls, static_cast<unsigned long>(CKO_CERTIFICATE)) << "a certificate was stored";
  }
}

// DER OID of the TC26 256-bit parameter set A.
const Bytes kTc26_256A = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01};

const MisfitCase kMisfitCases[] = {
    {.name = "bytes64_on_a_512_set",
     .alg = KeyAlg::Gost2012_512,
     .bytes = 64,
     .paramSet = {},
     .vendor512 = false},
    {.name = "bytes128_on_a_256_set",
     .alg = KeyAlg::Gost2012_256Tc26,
     .bytes = 128,
     .paramSet = {},
     .vendor512 = false},
    {.name = "bytes128_on_a_cryptopro_set",
     .alg = KeyAlg::Gost2012_256,
     .bytes = 128,
     .paramSet = {},
     .vendor512 = false},
    {.name = "bytes96_on_a_512_set",
     .alg = KeyAlg::Gost2012_512,
     .bytes = 96,
     .paramSet = {},
     .vendor512 = false},
    {.name = "bytes63_on_a_256_set",
     .alg = KeyAlg::Gost2001,
     .bytes = 63,
     .paramSet = {},
     .vendor512 = false},
    {.name = "vendor_type_bytes64",
     .alg = KeyAlg::Gost2012_512,
     .bytes = 64,
     .paramSet = {},
     .vendor512 = true},
    {.name = "vendor_type_on_a_256_set",
     .alg = KeyAlg::Gost2012_512,
     .bytes = 128,
     .paramSet = kTc26_256A,
     .vendor512 = true},
};

INSTANTIATE_TEST_SUITE_P(Table, GostMisfit, ::testing::ValuesIn(kMisfitCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The text of that code says why the key is not taken, in both languages.
TEST(GostMisfitText, SaysTheLengthDoesNotFitTheParameterSet) {
  for (const auto& [lang, words] :
       {std::pair<const char*, std::u16string>{"en_US.UTF-8", u"does not fit its parameter set"},
        {"ru_RU.UTF-8", u"не соответствует его набору параметров"}}) {
    ScopedEnv language("LANGUAGE", std::nullopt);
    ScopedEnv all("LC_ALL", std::nullopt);
    ScopedEnv messages("LC_MESSAGES", std::nullopt);
    ScopedEnv env("LANG", lang);
    LPWSTR text = nullptr;
    ASSERT_NE(
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                       NTE_BAD_KEY, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text), 0, nullptr),
        0u);
    EXPECT_NE(std::u16string(text).find(words), std::u16string::npos) << lang;
    LocalFree(text);
  }
}

TEST(UnknownKeyType, IsReportedAsAnUnsupportedAlgorithm) {
  TokenDir dir(TokenDir::Module::FaultModule);
  dir.AddToken({kToken, {{"u", {0x01}, KeyClass::Signature, KeyAlg::EcP256}}});
  ASSERT_TRUE(ordavik::crypt::ResetCryptLayer());
  HCRYPTPROV verify = 0;
  ASSERT_TRUE(
      CryptAcquireContextW(&verify, nullptr, u"softhsm2", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  FaultControl fault;
  fault.Reset();
  // A vendor key type the crypt layer has never heard of.
  fault.KeyTypeAlias(CKK_EC, CKK_VENDOR_DEFINED | 0x1234);
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, ContainerName(kToken, "u").c_str(), u"softhsm2",
                                   PROV_RSA_FULL, 0));
  EXPECT_TRUE(CryptReleaseContext(verify, 0));
  DWORD size = 0;
  EXPECT_FALSE(CryptExportPublicKeyInfo(prov, AT_SIGNATURE, kEncoding, nullptr, &size));
  EXPECT_THAT(GetLastError(), IsCode(NTE_BAD_ALGID));
  fault.Reset();
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  EXPECT_TRUE(ordavik::crypt::ResetCryptLayer());
}

}  // namespace
}  // namespace ordavik::crypt_test
