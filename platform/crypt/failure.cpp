// SPDX-License-Identifier: Apache-2.0
// PKCS#11 results as codes, from the layer's one table of results (ckr.def),
// and the helpers the crypt layer's entry points fail with.
#include "platform/crypt/failure.h"

#include "platform/win32/codes.h"

namespace ordavik::crypt::detail {

namespace {

// A PKCS#11 result's codes, from the layer's one table of results (ckr.def).
// `atStart` is for a module's answer to C_Initialize.
struct CkrCode {
  CK_RV rv;
  DWORD code;     // 0: NTE_FAIL
  DWORD atStart;  // 0: NTE_PROVIDER_DLL_FAIL
};

constexpr CkrCode kCkrCodes[] = {
#define ORDAVIK_CKR(rv, code, atStart) {rv, code, atStart},
#include "platform/crypt/ckr.def"
#undef ORDAVIK_CKR
};

const CkrCode* FindCkr(CK_RV rv) {
  for (const CkrCode& row : kCkrCodes) {
    if (row.rv == rv) return &row;
  }
  return nullptr;
}

}  // namespace

DWORD CodeFromCkr(CK_RV rv) {
  const CkrCode* row = FindCkr(rv);
  return row != nullptr && row->code != 0 ? row->code : NTE_FAIL;
}

DWORD CodeFromFailedStart(CK_RV rv) {
  const CkrCode* row = FindCkr(rv);
  return row != nullptr && row->atStart != 0 ? row->atStart : NTE_PROVIDER_DLL_FAIL;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

BOOL FailCkr(CK_RV rv) { return Fail(CodeFromCkr(rv)); }

DWORD CodeFromResult(CK_RV rv, Verdict verdict) {
  switch (verdict) {
    case Verdict::None:
      return CodeFromCkr(rv);
    case Verdict::CertificateShort:
      return CRYPT_E_ASN1_EOD;
    case Verdict::CertificateBadTag:
      return CRYPT_E_ASN1_BADTAG;
    case Verdict::CertificateTrailing:
      return CRYPT_E_ASN1_NOEOD;
    case Verdict::CertificateCorrupt:
      return CRYPT_E_ASN1_CORRUPT;
    case Verdict::CertificateTooLarge:
      return ERROR_FILE_TOO_LARGE;
    case Verdict::PairTakesNoCertificate:
      return NTE_BAD_TYPE;
    case Verdict::PairGone:
      return NTE_NO_KEY;
    case Verdict::PairAmbiguous:
      return NTE_BAD_KEYSET;
    case Verdict::KeyUnreadable:
      return NTE_BAD_KEY;
    case Verdict::AlgorithmUnsupported:
      return NTE_BAD_ALGID;
    case Verdict::CertificateOfOtherKey:
      return NTE_BAD_PUBLIC_KEY;
    case Verdict::ModuleCannotWrite:
      return ORDAVIK_E_MODULE_CANNOT_WRITE;
    case Verdict::NotKept:
      return ORDAVIK_E_NOT_KEPT;
    case Verdict::KeptBesideOlder:
      return NTE_EXISTS;
    case Verdict::Displaced:
      return ERROR_OBJECT_NOT_FOUND;
  }
  return CodeFromCkr(rv);
}

BOOL FailWith(CK_RV rv, Verdict verdict) { return Fail(CodeFromResult(rv, verdict)); }

}  // namespace ordavik::crypt::detail
