// SPDX-License-Identifier: Apache-2.0
#include "testkit/certificates.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <initializer_list>
#include <memory>
#include <stdexcept>

namespace ordavik::testkit {

namespace detail {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

[[noreturn]] void FailSsl(const std::string& what) {
  std::string reason;
  if (const unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    reason = std::string(": ") + buf;
  }
  ERR_clear_error();
  throw std::runtime_error(what + reason);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Pkey Generate(KeyAlg alg) {
  EVP_PKEY* key = nullptr;
  switch (alg) {
    case KeyAlg::Rsa1024:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
      break;
    case KeyAlg::Rsa2048:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
    case KeyAlg::EcP256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyAlg::Ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyAlg::Gost2001:
    case KeyAlg::Gost2012_256:
    case KeyAlg::Gost2012_256Tc26:
    case KeyAlg::Gost2012_512:
      Fail("OpenSSL makes no GOST keys here; the kit makes their values itself");
  }
  if (key == nullptr) FailSsl("key generation");
  return Pkey(key);
}

Bytes SpkiOf(EVP_PKEY* key) {
  const int len = i2d_PUBKEY(key, nullptr);
  if (len <= 0) FailSsl("i2d_PUBKEY");
  Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_PUBKEY(key, &p);
  return out;
}

Bytes BnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) FailSsl(std::string("key parameter ") + name);
  Bn bn(raw);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

Bytes OctetParam(EVP_PKEY* key, const char* name) {
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, name, nullptr, 0, &len) != 1) {
    FailSsl(std::string("key parameter ") + name);
  }
  Bytes out(len);
  if (EVP_PKEY_get_octet_string_param(key, name, out.data(), out.size(), &len) != 1) {
    FailSsl(std::string("key parameter ") + name);
  }
  out.resize(len);
  return out;
}

// DER OCTET STRING around `content` (short contents only: EC points).
Bytes DerOctetString(const Bytes& content) {
  Bytes out{0x04};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else if (content.size() < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    Fail("EC point too long");
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

const Bytes kP256Params = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const Bytes kEd25519Params = {0x06, 0x03, 0x2b, 0x65, 0x70};  // OID 1.3.101.112

// ---------------------------------------------------------------- GOST, by hand
//
// Written out byte by byte rather than through the crypt layer's GOST code,
// so that what a test compares the layer's reading with is its own.

// A DER element with a short or two-byte long length (all GOST keys fit).
Bytes Tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// DER OIDs, written out.
const Bytes kOid2001 = {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x13};  // 1.2.643.2.2.19
const Bytes kOid2012_256 = {0x06, 0x08, 0x2A, 0x85, 0x03,
                            0x07, 0x01, 0x01, 0x01, 0x01};  // 1.2.643.7.1.1.1.1
const Bytes kOid2012_512 = {0x06, 0x08, 0x2A, 0x85, 0x03,
                            0x07, 0x01, 0x01, 0x01, 0x02};  // 1.2.643.7.1.1.1.2
const Bytes kDigest94 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};  // 1.2.643.2.2.30.1
const Bytes kDigest2012_256 = {0x06, 0x08, 0x2A, 0x85, 0x03,
                               0x07, 0x01, 0x01, 0x02, 0x02};  // 1.2.643.7.1.1.2.2
const Bytes kDigest2012_512 = {0x06, 0x08, 0x2A, 0x85, 0x03,
                               0x07, 0x01, 0x01, 0x02, 0x03};  // 1.2.643.7.1.1.2.3
const Bytes kCryptoProA = {0x06, 0x07, 0x2A, 0x85, 0x03,
                           0x02, 0x02, 0x23, 0x01};  // 1.2.643.2.2.35.1
const Bytes kTc26_256A = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07,
                          0x01, 0x02, 0x01, 0x01, 0x01};  // 1.2.643.7.1.2.1.1.1
const Bytes kTc26_512A = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07,
                          0x01, 0x02, 0x01, 0x02, 0x01};  // 1.2.643.7.1.2.1.2.1

// A GOST public key as the kit stores it and as its certificate carries it.
// ---------------------------------------------------------------- certificates

template <typename T, typename I2d>
Bytes Der(const T* object, I2d i2d) {
  const int len = i2d(object, nullptr);
  if (len <= 0) FailSsl("DER encoding");
  Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d(object, &p);
  return out;
}

EVP_PKEY* CaKey() {
  static const Pkey key = Generate(KeyAlg::EcP256);
  return key.get();
}

// Puts the key of `publicKeyInfo` into `cert` as it stands, without OpenSSL
// having to understand the algorithm.
void SetSubjectKey(X509* cert, const Bytes& publicKeyInfo) {
  const unsigned char* p = publicKeyInfo.data();
  std::unique_ptr<X509_PUBKEY, decltype(&X509_PUBKEY_free)> given(
      d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(publicKeyInfo.size())), X509_PUBKEY_free);
  if (given == nullptr) FailSsl("reading the public key for a certificate");
  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* bits = nullptr;
  int bitsLen = 0;
  X509_ALGOR* identifier = nullptr;
  if (X509_PUBKEY_get0_param(&algorithm, &bits, &bitsLen, &identifier, given.get()) != 1) {
    FailSsl("X509_PUBKEY_get0_param");
  }
  const ASN1_OBJECT* oid = nullptr;
  int paramType = V_ASN1_UNDEF;
  const void* param = nullptr;
  X509_ALGOR_get0(&oid, &paramType, &param, identifier);
  void* paramCopy = nullptr;
  if (paramType == V_ASN1_OBJECT) {
    paramCopy = OBJ_dup(static_cast<const ASN1_OBJECT*>(param));
  } else if (paramType != V_ASN1_UNDEF && paramType != V_ASN1_NULL) {
    paramCopy = ASN1_STRING_dup(static_cast<const ASN1_STRING*>(param));
  }
  auto* bitsCopy = static_cast<unsigned char*>(OPENSSL_memdup(bits, static_cast<size_t>(bitsLen)));
  if (X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert), OBJ_dup(algorithm), paramType, paramCopy,
                             bitsCopy, bitsLen) != 1) {
    FailSsl("X509_PUBKEY_set0_param");
  }
}

Cert MakeCertificate(const Bytes& publicKeyInfo, const SubjectName& subjectName,
                     const CertificateShape& shape = {}) {
  Cert cert(X509_new());
  if (cert == nullptr) FailSsl("X509_new");
  SetSubjectKey(cert.get(), publicKeyInfo);
  std::uint8_t serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) FailSsl("RAND_bytes");
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7f) | 0x01);  // positive, full length
  Bn serialBn(BN_bin2bn(serial, sizeof serial, nullptr));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME* issuer = X509_get_issuer_name(cert.get());
  for (const auto& [field, value] : subjectName) {
    const auto* text = reinterpret_cast<const unsigned char*>(value.c_str());
    // An empty value is below every field's minimum size, which OpenSSL
    // enforces only for the text it converts itself.
    const int type = value.empty() ? V_ASN1_UTF8STRING : MBSTRING_UTF8;
    if (X509_NAME_add_entry_by_txt(subject, field.c_str(), type, text,
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      FailSsl("subject field " + field);
    }
  }
  const auto* caCn = reinterpret_cast<const unsigned char*>("Ordavik Test CA");
  if (serialBn == nullptr || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(serialBn.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, caCn, -1, -1, 0) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), shape.notBeforeDays * 24L * 3600) ==
          nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), shape.notAfterDays * 24L * 3600) == nullptr) {
    FailSsl("building a certificate");
  }
  if (!shape.keyUsage.empty()) {
    X509_EXTENSION* usage =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, shape.keyUsage.c_str());
    if (usage == nullptr || X509_add_ext(cert.get(), usage, -1) != 1) FailSsl("key usage");
    X509_EXTENSION_free(usage);
  }
  if (shape.ca) {
    X509_EXTENSION* ca =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    if (ca == nullptr || X509_add_ext(cert.get(), ca, -1) != 1) FailSsl("basic constraints");
    X509_EXTENSION_free(ca);
  }
  if (X509_sign(cert.get(), CaKey(), EVP_sha256()) <= 0) FailSsl("signing a certificate");
  return cert;
}

// The test CA's own certificate: self-signed, CA:TRUE.
Cert MakeCaCertificate() {
  Cert cert(X509_new());
  if (cert == nullptr) FailSsl("X509_new");
  const auto* cn = reinterpret_cast<const unsigned char*>("Ordavik Test CA");
  X509_EXTENSION* ca =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8, cn, -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert.get()), "CN", MBSTRING_UTF8, cn, -1, -1,
                                 0) != 1 ||
      X509_set_pubkey(cert.get(), CaKey()) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600) == nullptr ||
      ca == nullptr || X509_add_ext(cert.get(), ca, -1) != 1 ||
      X509_sign(cert.get(), CaKey(), EVP_sha256()) <= 0) {
    FailSsl("building the test CA's certificate");
  }
  X509_EXTENSION_free(ca);
  return cert;
}

}  // namespace

KeyValues MakeKey(KeyAlg alg) {
  const Pkey key = Generate(alg);
  KeyValues v;
  v.publicKeyInfo = SpkiOf(key.get());
  switch (alg) {
    case KeyAlg::Rsa1024:
    case KeyAlg::Rsa2048:
      v.modulus = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
      v.publicExponent = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
      v.privateExponent = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_D);
      v.prime1 = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
      v.prime2 = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
      v.exponent1 = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
      v.exponent2 = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
      v.coefficient = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
      break;
    case KeyAlg::EcP256:
      v.ecParams = kP256Params;
      v.privateValue = BnParam(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
      v.ecPoint = DerOctetString(OctetParam(key.get(), OSSL_PKEY_PARAM_PUB_KEY));
      break;
    case KeyAlg::Ed25519:
      v.ecParams = kEd25519Params;
      v.privateValue = OctetParam(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
      v.ecPoint = DerOctetString(OctetParam(key.get(), OSSL_PKEY_PARAM_PUB_KEY));
      break;
    default:
      break;  // Generate refused the GOST kinds already
  }
  return v;
}

bool IsGost(KeyAlg alg) {
  return alg == KeyAlg::Gost2001 || alg == KeyAlg::Gost2012_256 ||
         alg == KeyAlg::Gost2012_256Tc26 || alg == KeyAlg::Gost2012_512;
}

GostParts MakeGost(const PairLayout& pair) {
  GostParts g;
  const bool big = pair.alg == KeyAlg::Gost2012_512;
  g.value = pair.gostValue;
  if (g.value.empty()) {
    g.value.resize(big ? 128 : 64);
    if (RAND_bytes(g.value.data(), static_cast<int>(g.value.size())) != 1) FailSsl("RAND_bytes");
  }
  const Bytes* algorithm = &kOid2012_256;
  bool digestInKey = true;
  switch (pair.alg) {
    case KeyAlg::Gost2001:
      algorithm = &kOid2001;
      g.paramSet = kCryptoProA;
      g.digest = kDigest94;
      break;
    case KeyAlg::Gost2012_256:
      g.paramSet = kCryptoProA;
      g.digest = kDigest2012_256;
      break;
    case KeyAlg::Gost2012_256Tc26:
      g.paramSet = kTc26_256A;
      g.digest = kDigest2012_256;
      digestInKey = false;
      break;
    case KeyAlg::Gost2012_512:
      algorithm = &kOid2012_512;
      g.paramSet = kTc26_512A;
      g.digest = kDigest2012_512;
      digestInKey = false;
      break;
    default:
      Fail("not a GOST kind");
  }
  if (!pair.gostParamSet.empty()) {
    g.paramSet = pair.gostParamSet;
    // The TC26 sets (1.2.643.7.1.2.1...) leave the digest out, the CryptoPro
    // ones (1.2.643.2.2...) name it: DER 06 len 2A 85 03 then 02 or 07.
    const bool cryptoPro = g.paramSet.size() > 5 && g.paramSet[5] == 0x02;
    digestInKey =
        pair.alg == KeyAlg::Gost2001 ||
        ((pair.alg == KeyAlg::Gost2012_256 || pair.alg == KeyAlg::Gost2012_256Tc26) && cryptoPro);
  }
  const Bytes params = Tlv(0x30, digestInKey ? Concat({g.paramSet, g.digest}) : g.paramSet);
  const Bytes bits = Concat({Bytes{0x00}, Tlv(0x04, g.value)});
  g.spki = Tlv(0x30, Concat({Tlv(0x30, Concat({*algorithm, params})), Tlv(0x03, bits)}));
  return g;
}

Bytes RandomBytes(std::size_t size) {
  Bytes out(size);
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) FailSsl("RAND_bytes");
  return out;
}

Bytes CertificateFor(const Bytes& publicKeyInfo, const SubjectName& subject,
                     const CertificateShape& shape) {
  const Cert cert = MakeCertificate(publicKeyInfo, subject, shape);
  return Der(cert.get(), i2d_X509);
}

Bytes CaCertificate() {
  static const Bytes der = [] {
    const Cert cert = MakeCaCertificate();
    return Der(cert.get(), i2d_X509);
  }();
  return der;
}

CertificateFields FieldsOf(const Bytes& der) {
  const unsigned char* p = der.data();
  const Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) Fail("a certificate for the token does not decode");
  return {Der(X509_get_subject_name(cert.get()), i2d_X509_NAME),
          Der(X509_get_issuer_name(cert.get()), i2d_X509_NAME),
          Der(X509_get_serialNumber(cert.get()), i2d_ASN1_INTEGER)};
}

}  // namespace detail

Bytes TokenDir::IssueCertificate(const Bytes& publicKeyInfo, const std::string& subjectCn) {
  return IssueCertificate(publicKeyInfo, SubjectName{{"CN", subjectCn}});
}

Bytes TokenDir::IssueCertificate(const Bytes& publicKeyInfo, const SubjectName& subject) {
  return detail::CertificateFor(publicKeyInfo, subject);
}

Bytes TokenDir::IssueCertificate(const Bytes& publicKeyInfo, const std::string& subjectCn,
                                 const CertificateShape& shape) {
  return detail::CertificateFor(publicKeyInfo, SubjectName{{"CN", subjectCn}}, shape);
}

Bytes TokenDir::TestCaCertificate() { return detail::CaCertificate(); }

Bytes TokenDir::ForeignCertificate(KeyAlg alg) {
  if (detail::IsGost(alg)) {
    PairLayout pair;
    pair.alg = alg;
    return IssueCertificate(detail::MakeGost(pair).spki, "foreign");
  }
  return IssueCertificate(detail::MakeKey(alg).publicKeyInfo, "foreign");
}

}  // namespace ordavik::testkit
