// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: arbitrary bytes through certificate decoding and key
// comparison. Besides memory errors it stops on broken promises of the
// decoder: a failure with a code outside the CRYPT_E_ASN1_ set, a context
// whose bytes differ from the input, a comparison that disagrees with itself,
// or a context left behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/crypt/testing.h"
#include "platform/crypt/wincrypt.h"
#include "platform/win32/codes.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A fixed EC P-256 key (the curve's base point as public key).
char kEcOid[] = "1.2.840.10045.2.1";
BYTE kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
BYTE kPoint[] = {0x04, 0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6, 0xE5,
                 0x63, 0xA4, 0x40, 0xF2, 0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4,
                 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96, 0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A,
                 0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16, 0x2B, 0xCE, 0x33,
                 0x57, 0x6B, 0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};
const CERT_PUBLIC_KEY_INFO kFixedKey{{kEcOid, {sizeof kP256, kP256}}, {sizeof kPoint, kPoint, 0}};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > ordavik::win32::kMaxCertificateBytes) return 0;  // the load refuses more
  const auto bytes = static_cast<DWORD>(size);
  PCCERT_CONTEXT cert = CertCreateCertificateContext(kEncoding, data, bytes);
  if (cert == nullptr) {
    const DWORD code = GetLastError();
    Check(code == CRYPT_E_ASN1_EOD || code == CRYPT_E_ASN1_BADTAG || code == CRYPT_E_ASN1_NOEOD ||
          code == CRYPT_E_ASN1_CORRUPT);
    Check(ordavik::crypt::LiveHandleCount() == 0);
    return 0;
  }
  Check(cert->cbCertEncoded == bytes && std::memcmp(cert->pbCertEncoded, data, size) == 0);
  const CERT_PUBLIC_KEY_INFO& key = cert->pCertInfo->SubjectPublicKeyInfo;
  SetLastError(ERROR_SUCCESS);
  const BOOL self = CertComparePublicKeyInfo(kEncoding, &key, &key);
  Check(self == CertComparePublicKeyInfo(kEncoding, &key, &key));
  const BOOL fixed = CertComparePublicKeyInfo(kEncoding, &key, &kFixedKey);
  Check(fixed == CertComparePublicKeyInfo(kEncoding, &kFixedKey, &key));
  // Equal to the fixed key means equal to itself.
  Check(!fixed || self);
  Check(GetLastError() == ERROR_SUCCESS);
  Check(CertFreeCertificateContext(cert) == TRUE);
  Check(ordavik::crypt::LiveHandleCount() == 0);
  return 0;
}
