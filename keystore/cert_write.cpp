// SPDX-License-Identifier: Apache-2.0
#include "keystore/cert_write.h"

#include "app/ordavik_dlg.h"
#include "app/status.h"
#include "keystore/cert_file.h"
#include "res/resource.h"

namespace {

// Stands for no pair chosen; it differs from both AT_KEYEXCHANGE (1) and AT_SIGNATURE (2).
constexpr DWORD kNoKeySpec = static_cast<DWORD>(-1);

}  // namespace

void GOrdavik_Dlg::OnWriteCert() {
  UpdateData(TRUE);
  CWaitCursor wait;

  if (m_containerList.GetCurSel() == LB_ERR) {
    ShowWarning(IDS_SELECT_CONTAINER, MB_OK | MB_ICONWARNING);
    return;
  }

  BYTE* data = nullptr;
  DWORD size = 0;
  if (!ReadCertFile(m_certPath, *this, &data, &size)) {
    return;
  }

  // The row's item data is the provider type that EnumProviders stored; name and type are both
  // needed to open the container again.
  const int providerRow = m_providerList.GetCurSel();
  CString provName;
  m_providerList.GetText(providerRow, provName);
  const DWORD provType = m_providerList.GetItemData(providerRow);
  CString containerName;
  m_containerList.GetText(m_containerList.GetCurSel(), containerName);

  const bool stored = WriteCertificate(*this, provName, provType, containerName, data, size);
  LocalFree(data);

  if (stored) {
    ShowStatusOk(*this);
  }
  // Rebuilt after every attempt: a container whose last certificate-less pair
  // was just served drops out, and the preferred provider is selected again.
  OnRefresh();
}

bool WriteCertificate(GOrdavik_Dlg& dlg, LPCWSTR provName, DWORD provType, LPCWSTR containerName,
                      const BYTE* certData, DWORD certBytes) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, containerName, provName, provType, 0)) {
    ReportError(dlg, u"CryptAcquireContext", GetLastError());
    return false;
  }

  HCRYPTKEY key = 0;
  DWORD keySpec = kNoKeySpec;
  if (!ChooseKeyPair(dlg, prov, &key, &keySpec)) {
    CryptReleaseContext(prov, 0);
    return false;
  }

  CERT_PUBLIC_KEY_INFO* publicKey = nullptr;
  DWORD publicKeyBytes = 0;
  if (!GetContainerPublicKey(dlg, prov, keySpec, &publicKey, &publicKeyBytes)) {
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    return false;
  }

  PCCERT_CONTEXT cert = CertCreateCertificateContext(kCertEncoding, certData, certBytes);
  if (cert == nullptr) {
    // Left alone, the status area would keep whatever it showed before the
    // press; the decoder's own code says why the file is no certificate.
    // Base64 ".cer" files are common, and the decoder's "unexpected tag" does
    // not tell their owner that only the form is wrong.
    const DWORD code = GetLastError();
    // PEM armour starts with '-' (0x2D) and bare Base64 with 'M' (0x4D), while DER starts with the
    // SEQUENCE tag 0x30, so the text forms fail in the decoder and are told apart only here.
    if (IsTextCertificate(certData, certBytes)) {
      ReportErrorDescribed(dlg, u"CertCreateCertificateContext", code, IDS_CERT_BASE64_TEXT);
    } else {
      ReportError(dlg, u"CertCreateCertificateContext", code);
    }
    LocalFree(publicKey);
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    return false;
  }

  if (!CertComparePublicKeyInfo(kCertEncoding, publicKey, &cert->pCertInfo->SubjectPublicKeyInfo)) {
    // A difference is no failure of the comparison, so it leaves no code of
    // its own; this one names what is wrong: the key in the certificate.
    ReportError(dlg, u"CertComparePublicKeyInfo", NTE_BAD_PUBLIC_KEY);
    CertFreeCertificateContext(cert);
    LocalFree(publicKey);
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    return false;
  }

  // KP_CERTIFICATE takes no byte count, so the length has to come from the DER header itself. The
  // successful decoding has already shown that this header accounts for exactly certBytes bytes.
  const BOOL stored = CryptSetKeyParam(key, KP_CERTIFICATE, certData, 0);
  // Read before the cleanup calls, which may set a code of their own; it means something only when
  // the store failed.
  const DWORD storeCode = GetLastError();

  CertFreeCertificateContext(cert);
  LocalFree(publicKey);
  CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);

  if (!stored) {
    ReportError(dlg, u"CryptSetKeyParam", storeCode);
    return false;
  }
  return true;
}

// Probes both pairs, closes both probe handles, then opens the chosen pair afresh, so a single
// handle leaves the function whichever way the choice was made.
bool ChooseKeyPair(GOrdavik_Dlg& dlg, HCRYPTPROV prov, HCRYPTKEY* key, DWORD* keySpec) {
  *keySpec = kNoKeySpec;

  HCRYPTKEY exchange = 0;
  bool hasExchange = false;
  if (CryptGetUserKey(prov, AT_KEYEXCHANGE, &exchange)) {
    hasExchange = true;
  } else {
    const DWORD code = GetLastError();
    if (code != NTE_NO_KEY) {
      ReportError(dlg, u"CryptGetUserKey", code);
      return false;
    }
  }

  HCRYPTKEY signature = 0;
  bool hasSignature = false;
  if (CryptGetUserKey(prov, AT_SIGNATURE, &signature)) {
    hasSignature = true;
  } else {
    const DWORD code = GetLastError();
    if (code != NTE_NO_KEY) {
      if (hasExchange) {
        CryptDestroyKey(exchange);
      }
      ReportError(dlg, u"CryptGetUserKey", code);
      return false;
    }
  }

  DWORD choice = kNoKeySpec;
  if (hasExchange && hasSignature) {
    const int answer = ShowWarning(IDS_TWO_KEY_PAIRS, MB_YESNO | MB_ICONWARNING);
    if (answer == IDYES) {
      choice = AT_KEYEXCHANGE;
    } else if (answer == IDNO) {
      choice = AT_SIGNATURE;
    }
  } else if (hasExchange) {
    choice = AT_KEYEXCHANGE;
  } else if (hasSignature) {
    choice = AT_SIGNATURE;
  }

  if (hasExchange) {
    CryptDestroyKey(exchange);
  }
  if (hasSignature) {
    CryptDestroyKey(signature);
  }

  // Reached with no pair in the container, and also when the question ended with neither Yes nor
  // No.
  if (choice == kNoKeySpec) {
    ReportError(dlg, u"CryptGetUserKey", NTE_NO_KEY);
    return false;
  }

  if (!CryptGetUserKey(prov, choice, key)) {
    const DWORD code = GetLastError();
    *key = 0;
    ReportError(dlg, u"CryptGetUserKey", code);
    return false;
  }
  *keySpec = choice;
  return true;
}

bool GetContainerPublicKey(GOrdavik_Dlg& dlg, HCRYPTPROV prov, DWORD keySpec,
                           CERT_PUBLIC_KEY_INFO** info, DWORD* infoBytes) {
  // The null buffer makes this a size query: success and ERROR_MORE_DATA both lead on to the
  // allocation with the needed byte count in infoBytes.
  if (!CryptExportPublicKeyInfo(prov, keySpec, kCertEncoding, nullptr, infoBytes)) {
    const DWORD code = GetLastError();
    if (code != ERROR_MORE_DATA) {
      ReportError(dlg, u"CryptExportKey", code);
      return false;
    }
  }

  *info = static_cast<CERT_PUBLIC_KEY_INFO*>(LocalAlloc(LMEM_ZEROINIT, *infoBytes));
  if (*info == nullptr) {
    ReportError(dlg, u"CryptExportKey", GetLastError());
    return false;
  }

  // The pointers inside the filled structure refer to data further on in the same block, so the
  // block is larger than the structure and one LocalFree releases everything.
  if (!CryptExportPublicKeyInfo(prov, keySpec, kCertEncoding, *info, infoBytes)) {
    const DWORD code = GetLastError();
    LocalFree(*info);
    *info = nullptr;
    ReportError(dlg, u"CryptExportKey", code);
    return false;
  }
  return true;
}
