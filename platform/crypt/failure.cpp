// SPDX-License-Identifier: Apache-2.0
// The one table from PKCS#11 results to codes, and the helpers the crypt
// layer's entry points fail with.
#include "platform/crypt/failure.h"

#include "platform/win32/codes.h"

namespace ordavik::crypt::detail {

namespace {

// The one table from PKCS#11 results to codes. `atStart` is for a module's
// answer to C_Initialize: a code that says the module could not be started
// and why, for the answers that give a why; the rest of them leave the module
// at NTE_PROVIDER_DLL_FAIL.
struct CkrCode {
  CK_RV rv;
  DWORD code;
  DWORD atStart;
};

constexpr CkrCode kCkrCodes[] = {
    {CKR_USER_NOT_LOGGED_IN, SCARD_W_SECURITY_VIOLATION, 0},
    {CKR_PIN_INCORRECT, SCARD_W_WRONG_CHV, 0},
    {CKR_PIN_INVALID, SCARD_W_WRONG_CHV, 0},
    {CKR_PIN_LEN_RANGE, SCARD_W_WRONG_CHV, 0},
    {CKR_PIN_LOCKED, SCARD_W_CHV_BLOCKED, 0},
    // Some tokens let a PIN expire; only the token's own tool can set a new one.
    {CKR_PIN_EXPIRED, ERROR_PASSWORD_EXPIRED, 0},
    {CKR_USER_TYPE_INVALID, ERROR_LOGON_TYPE_NOT_GRANTED, 0},
    {CKR_USER_PIN_NOT_INITIALIZED, SCARD_W_CARD_NOT_AUTHENTICATED, 0},
    {CKR_FUNCTION_CANCELED, SCARD_W_CANCELLED_BY_USER, 0},
    {CKR_DEVICE_REMOVED, SCARD_W_REMOVED_CARD, ORDAVIK_E_START_DEVICE_REMOVED},
    {CKR_TOKEN_NOT_PRESENT, SCARD_W_REMOVED_CARD, 0},
    {CKR_TOKEN_NOT_RECOGNIZED, SCARD_W_REMOVED_CARD, 0},
    {CKR_SLOT_ID_INVALID, SCARD_W_REMOVED_CARD, 0},
    {CKR_SESSION_CLOSED, SCARD_W_REMOVED_CARD, 0},
    {CKR_SESSION_HANDLE_INVALID, SCARD_W_REMOVED_CARD, 0},
    {CKR_TOKEN_WRITE_PROTECTED, ERROR_WRITE_PROTECT, 0},
    {CKR_SESSION_READ_ONLY, ERROR_WRITE_PROTECT, 0},
    {CKR_DEVICE_MEMORY, SCARD_E_WRITE_TOO_MANY, 0},
    {CKR_HOST_MEMORY, NTE_NO_MEMORY, ORDAVIK_E_START_NO_MEMORY},
    {CKR_DEVICE_ERROR, ERROR_IO_DEVICE, ORDAVIK_E_START_DEVICE_ERROR},
    {CKR_OBJECT_HANDLE_INVALID, ERROR_OBJECT_NOT_FOUND, 0},
    {CKR_FUNCTION_FAILED, SCARD_E_UNEXPECTED, ORDAVIK_E_START_FAILED},
    {CKR_ACTION_PROHIBITED, NTE_PERM, 0},
    {CKR_KEY_TYPE_INCONSISTENT, NTE_BAD_KEY_STATE, 0},
    {CKR_SESSION_COUNT, SCARD_E_SHARING_VIOLATION, 0},
    {CKR_TEMPLATE_INCOMPLETE, SCARD_E_UNSUPPORTED_FEATURE, 0},
    {CKR_TEMPLATE_INCONSISTENT, SCARD_E_UNSUPPORTED_FEATURE, 0},
    {CKR_ATTRIBUTE_TYPE_INVALID, SCARD_E_UNSUPPORTED_FEATURE, 0},
    {CKR_ATTRIBUTE_VALUE_INVALID, SCARD_E_UNSUPPORTED_FEATURE, 0},
    {CKR_ATTRIBUTE_READ_ONLY, SCARD_E_UNSUPPORTED_FEATURE, 0},
    // At the start, also a module whose function list lacks a function the
    // listing needs (StartModule): the module says it lacks one.
    {CKR_FUNCTION_NOT_SUPPORTED, SCARD_E_UNSUPPORTED_FEATURE, ORDAVIK_E_START_MISSING_FUNCTION},
    // Mostly met at C_Initialize, where it is the module refusing the
    // settings of its configuration (NSS's softokn without its database).
    {CKR_ARGUMENTS_BAD, ERROR_INVALID_PARAMETER, ORDAVIK_E_START_BAD_ARGUMENTS},
    {CKR_CRYPTOKI_NOT_INITIALIZED, NTE_PROVIDER_DLL_FAIL, 0},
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
  return row != nullptr ? row->code : NTE_FAIL;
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
