// SPDX-License-Identifier: Apache-2.0
// How a failure travels inside the crypt layer, and the codes it ends in.
//
// Every internal helper returns a CK_RV and fills its outputs by reference,
// as p11-kit's own functions do: CKR_OK when the outputs hold the answer,
// otherwise the module's answer as it came, or a result the layer names after
// the same condition (CKR_DEVICE_MEMORY for an attribute too long to read,
// CKR_TOKEN_NOT_PRESENT for another token in the pair's slot,
// CKR_CRYPTOKI_NOT_INITIALIZED for a module that has not started). Only the
// entry points (the functions wincrypt.h declares) turn a result into a code
// and set it as the last error.
//
// Some failures are the layer's own judgement, with no PKCS#11 answer behind
// them: a certificate that does not decode, a pair that takes no certificate,
// an outcome of the safe replace. A helper that can reach one takes a
// `Verdict&`, sets it and returns kCkrVerdict; the entry point turns it into
// its code with CodeFromResult. Callers look at the verdict, never at the
// CK_RV, to tell the two apart: a module may answer with any vendor-defined
// value, and with the verdict left at None that answer is still the module's.
// Nothing outside platform/crypt/ includes this header.
#pragma once

#include "platform/crypt/pkcs11.h"
#include "platform/win32/win32.h"

namespace ordavik::crypt::detail {

// The layer's own judgements, each with the code its entry points set.
enum class Verdict {
  None,
  // The certificate given to the layer:
  CertificateShort,     // CRYPT_E_ASN1_EOD: no bytes, or fewer than it announces
  CertificateBadTag,    // CRYPT_E_ASN1_BADTAG: it does not start as a SEQUENCE
  CertificateTrailing,  // CRYPT_E_ASN1_NOEOD: further bytes after it
  CertificateCorrupt,   // CRYPT_E_ASN1_CORRUPT: BER, malformed or not canonical
  CertificateTooLarge,  // ERROR_FILE_TOO_LARGE: it announces more than the limit
  // The key pair:
  PairTakesNoCertificate,  // NTE_BAD_TYPE: it has no CKA_ID
  PairGone,                // NTE_NO_KEY: its key object is no longer there
  PairAmbiguous,           // NTE_BAD_KEYSET: its public key objects disagree
  KeyUnreadable,           // NTE_BAD_KEY: a supported type, but no key to read (a
                           // GOST value whose length does not fit its parameter set)
  AlgorithmUnsupported,    // NTE_BAD_ALGID: a key type the layer cannot express
  CertificateOfOtherKey,   // NTE_BAD_PUBLIC_KEY: the certificate is another key's
  // The safe replace:
  ModuleCannotWrite,  // ORDAVIK_E_MODULE_CANNOT_WRITE: the module lacks a write function
  NotKept,            // ORDAVIK_E_NOT_KEPT: the new object read back gone, with no other
                      // writer's beside it, or holding other bytes than were written
  KeptBesideOlder,    // NTE_EXISTS: stored, but an older certificate could not go
  Displaced,          // ERROR_OBJECT_NOT_FOUND: another writer removed or outranked ours
};

// What a helper that set a verdict returns. Never compared with: see above.
inline constexpr CK_RV kCkrVerdict = CKR_VENDOR_DEFINED | 0x4F524456UL;

// Sets `verdict` to `judged` and gives kCkrVerdict, for `return Judge(...)`.
inline CK_RV Judge(Verdict& verdict, Verdict judged) {
  verdict = judged;
  return kCkrVerdict;
}

// The code a helper's result ends in: the verdict's code when there is one,
// else CodeFromCkr(rv).
DWORD CodeFromResult(CK_RV rv, Verdict verdict);

// The code for a PKCS#11 result, from the layer's one table of results
// (ckr.def, which gives each result's code and why); a result the table gives
// no code (CKR_OK included) ends in NTE_FAIL, whose text says only that the
// program has no description for the module's answer.
DWORD CodeFromCkr(CK_RV rv);

// The code of a module whose C_Initialize answered `rv`, from the same
// table: one of the ORDAVIK_E_START_* codes (the module could not be started,
// and what it answered), else NTE_PROVIDER_DLL_FAIL.
DWORD CodeFromFailedStart(CK_RV rv);

// SetLastError(code) and FALSE, for `return Fail(...)`.
BOOL Fail(DWORD code);
// Fail(CodeFromCkr(rv)).
BOOL FailCkr(CK_RV rv);
// Fail(CodeFromResult(rv, verdict)).
BOOL FailWith(CK_RV rv, Verdict verdict);

}  // namespace ordavik::crypt::detail
