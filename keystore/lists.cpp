// SPDX-License-Identifier: Apache-2.0
#include "keystore/lists.h"

#include "app/ordavik_dlg.h"
#include "app/status.h"

void GOrdavik_Dlg::OnRefresh() {
  CWaitCursor wait;

  m_providerList.ResetContent();
  m_containerList.ResetContent();

  if (!EnumProviders(m_providerList, *this)) {
    // Rows added before the failure would offer a provider list that is only
    // partly true.
    m_providerList.ResetContent();
  } else {
    if (m_providerList.SelectString(-1, kPreferredProvider) == LB_ERR) {
      // On an empty list this leaves nothing selected, which the next check relies on.
      m_providerList.SetCurSel(0);
    }
    // With no provider at all nothing is selected, and there is no name or
    // type to open: the container list stays empty and the status area is
    // left as it was.
    if (m_providerList.GetCurSel() != LB_ERR) {
      if (!EnumContainers(*this, m_providerList, m_containerList)) {
        m_containerList.ResetContent();
      }
      if (m_containerList.GetCount() != 0) {
        m_containerList.SetCurSel(0);
      }
    }
  }

  UpdateData(FALSE);
}

void GOrdavik_Dlg::OnProviderSelChange() {
  CWaitCursor wait;

  // Collects what the controls hold now; without it the UpdateData(FALSE) at the end would put
  // older member values back over it.
  UpdateData(TRUE);
  m_containerList.ResetContent();
  if (!EnumContainers(*this, m_providerList, m_containerList)) {
    m_containerList.ResetContent();
  }
  if (m_containerList.GetCount() != 0) {
    m_containerList.SetCurSel(0);
  }
  UpdateData(FALSE);
}

bool EnumProviders(CListBox& providerList, GOrdavik_Dlg& dlg) {
  for (DWORD index = 0; index < kEnumSteps; ++index) {
    DWORD type = 0;
    DWORD nameBytes = 0;
    // Asks only for the name's size in bytes, terminator included. With three providers, indices 0
    // to 2 pass and index 3 ends the loop with ERROR_NO_MORE_ITEMS.
    if (!CryptEnumProvidersW(index, nullptr, 0, &type, nullptr, &nameBytes)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_ITEMS) {
        return true;
      }
      ReportError(dlg, u"CryptEnumProviders", code);
      return false;
    }

    auto* name = static_cast<LPWSTR>(LocalAlloc(LMEM_ZEROINIT, nameBytes));
    if (name == nullptr) {
      ReportError(dlg, u"CryptEnumProviders", GetLastError());
      return false;
    }
    if (!CryptEnumProvidersW(index, nullptr, 0, &type, name, &nameBytes)) {
      const DWORD code = GetLastError();
      LocalFree(name);
      // The provider can vanish between the two calls; that counts as the end of the list, not as
      // a failure.
      if (code == ERROR_NO_MORE_ITEMS) {
        return true;
      }
      ReportError(dlg, u"CryptEnumProviders", code);
      return false;
    }

    const int row = providerList.AddString(name);
    // AddString gives the row the text landed in, which in a sorted list need not be the last, or
    // a negative value on failure.
    if (row >= 0) {
      providerList.SetItemData(row, type);
    }
    LocalFree(name);
  }
  return true;
}

bool EnumContainers(GOrdavik_Dlg& dlg, CListBox& providerList, CListBox& containerList) {
  const int providerRow = providerList.GetCurSel();
  CString provName;
  providerList.GetText(providerRow, provName);
  const auto provType = static_cast<DWORD>(providerList.GetItemData(providerRow));

  HCRYPTPROV enumContext = 0;
  if (!CryptAcquireContextW(&enumContext, nullptr, provName, provType, CRYPT_VERIFYCONTEXT)) {
    ReportError(dlg, u"CryptAcquireContext", GetLastError());
    return false;
  }

  for (DWORD step = 0; step < kEnumSteps; ++step) {
    auto* name = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, kContainerNameBytes));
    if (name == nullptr) {
      // No buffer, no name: the enumeration ends like any other step failure.
      ReportError(dlg, u"CryptGetProvParam", GetLastError());
      // Leaves only the loop, so the context is still released below and the rows found so far
      // stay.
      break;
    }
    DWORD nameBytes = kContainerNameBytes;
    // The position is kept in enumContext: CRYPT_FIRST starts it in step 0, and later steps move
    // it on.
    if (!CryptGetProvParam(enumContext, PP_ENUMCONTAINERS, name, &nameBytes,
                           step == 0 ? CRYPT_FIRST : 0)) {
      const DWORD code = GetLastError();
      if (code != ERROR_NO_MORE_ITEMS) {
        ReportError(dlg, u"CryptGetProvParam", code);
      }
      LocalFree(name);
      break;
    }

    WCHAR wideName[kContainerNameBytes] = {};
    // Zero can only mean failure, as even an empty name converts to one unit, its terminator.
    if (MultiByteToWideChar(CP_THREAD_ACP, 0, reinterpret_cast<LPCSTR>(name), -1, wideName,
                            static_cast<int>(kContainerNameBytes)) == 0) {
      // A name that does not convert cannot be opened again by its text: it
      // is skipped rather than shown under another name.
      LocalFree(name);
      continue;
    }

    bool listed = false;
    if (!CheckContainer(provType, provName, wideName, dlg, listed)) {
      LocalFree(name);
      break;
    }
    if (listed) {
      containerList.AddString(wideName);
    }
    LocalFree(name);
  }

  if (!CryptReleaseContext(enumContext, 0)) {
    ReportError(dlg, u"CryptReleaseContext", GetLastError());
    return false;
  }
  return true;
}

bool CheckContainer(DWORD provType, LPCWSTR provName, LPCWSTR containerName, GOrdavik_Dlg& dlg,
                    bool& listed) {
  listed = false;

  HCRYPTPROV container = 0;
  if (!CryptAcquireContextW(&container, containerName, provName, provType, 0)) {
    ReportError(dlg, u"CryptAcquireContext", GetLastError());
    return false;
  }

  bool hasKeyPair = false;
  bool hasCertificate = false;
  bool result = CheckKeyPair(AT_KEYEXCHANGE, container, dlg, hasKeyPair, hasCertificate);
  // After a failed certificate query the flags read as a pair without a certificate, so this can
  // be true while result is false; EnumContainers therefore tests the result first.
  listed = hasKeyPair && !hasCertificate;
  // The second probe resets both flags, so the pairs are judged separately: an exchange pair with
  // a certificate gives listed false, then a signature pair without one turns it true.
  if (result && !listed) {
    result = CheckKeyPair(AT_SIGNATURE, container, dlg, hasKeyPair, hasCertificate);
    listed = hasKeyPair && !hasCertificate;
  }

  CryptReleaseContext(container, 0);
  return result;
}

bool CheckKeyPair(DWORD keySpec, HCRYPTPROV prov, GOrdavik_Dlg& dlg, bool& hasKeyPair,
                  bool& hasCertificate) {
  hasKeyPair = false;
  hasCertificate = false;

  HCRYPTKEY key = 0;
  if (!CryptGetUserKey(prov, keySpec, &key)) {
    const DWORD code = GetLastError();
    if (code == NTE_NO_KEY) {
      return true;
    }
    ReportError(dlg, u"CryptGetUserKey", code);
    return false;
  }

  hasKeyPair = true;
  DWORD certBytes = 0;
  // The certificate's bytes are not wanted, so the buffer is null; success alone tells that one is
  // stored.
  const BOOL hasCert = CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &certBytes, 0);
  const DWORD code = GetLastError();
  CryptDestroyKey(key);

  if (hasCert) {
    hasCertificate = true;
    return true;
  }
  switch (code) {
    case NTE_BAD_TYPE:
      // A pair that cannot take a certificate never makes its container a
      // candidate.
      hasKeyPair = false;
      return true;
    case SCARD_E_NO_SUCH_CERTIFICATE:
    case NTE_BAD_KEY:
      // The flags stay at pair true, certificate false, the one combination CheckContainer lists.
      return true;
    default:
      ReportError(dlg, u"CryptGetKeyParam", code);
      return false;
  }
}
