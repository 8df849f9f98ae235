// SPDX-License-Identifier: Apache-2.0
// Writing the certificate onto the matching key pair of a container. The
// handler GOrdavik_Dlg::OnWriteCert is declared with the dialog class and
// implemented in cert_write.cpp.
//
// Each function reports its own failures through ReportError (status.h) at the
// point of failure and gives false; callers never report again.
#pragma once

#include "platform/crypt/wincrypt.h"

class GOrdavik_Dlg;

// Encoding of every certificate and public-key call.
inline constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Opens `containerName` of the provider (`provName`, `provType`), lets
// ChooseKeyPair pick the pair, exports its public key, decodes `certData`
// (`certBytes` bytes) and, only when the certificate's subject public key
// equals the pair's, stores the certificate on the pair (KP_CERTIFICATE).
// Result true when stored. Failures reported: "CryptAcquireContext",
// "CryptGetUserKey", "CryptExportKey", "CryptSetKeyParam" with their codes;
// "CertCreateCertificateContext" with the decoding's code when the bytes are
// no certificate (described with IDS_CERT_BASE64_TEXT instead of the code's
// text when IsTextCertificate says they are one in text form); "CertComparePublicKeyInfo" with
// NTE_BAD_PUBLIC_KEY when the certificate is for another key. Every handle and block obtained here
// is released before returning, in reverse order; `certData` stays the caller's.
bool WriteCertificate(GOrdavik_Dlg& dlg, LPCWSTR provName, DWORD provType, LPCWSTR containerName,
                      const BYTE* certData, DWORD certBytes);

// Picks the key pair of the open container `prov`: the only one present, or,
// when both are, the one the user answers for (Yes: AT_KEYEXCHANGE, No:
// AT_SIGNATURE). Result true: `*key` is the chosen pair's handle, owned by the
// caller (CryptDestroyKey), and `*keySpec` says which pair it is. Result false:
// reported as "CryptGetUserKey" (a probe's code, NTE_NO_KEY when no pair is
// chosen, or the final open's code); no handle is handed out and `*keySpec`
// is (DWORD)-1.
bool ChooseKeyPair(GOrdavik_Dlg& dlg, HCRYPTPROV prov, HCRYPTKEY* key, DWORD* keySpec);

// Exports the public key of pair `keySpec` of `prov` as a CERT_PUBLIC_KEY_INFO
// in a zero-filled LocalAlloc block. The caller sets `*info` to null and
// `*infoBytes` to 0 first. Result true: the block belongs to the caller
// (LocalFree). Result false: reported as "CryptExportKey" with the code; no
// block is handed out (`*info` is null).
bool GetContainerPublicKey(GOrdavik_Dlg& dlg, HCRYPTPROV prov, DWORD keySpec,
                           CERT_PUBLIC_KEY_INFO** info, DWORD* infoBytes);
