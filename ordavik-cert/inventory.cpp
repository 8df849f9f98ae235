// SPDX-License-Identifier: Apache-2.0
// The walk over providers, containers and pairs.
#include "ordavik-cert/inventory.h"

#include "platform/win32/utf.h"

namespace ordavik::cert {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The provider names, in registry order; ERROR_SUCCESS or the failing code.
DWORD ProviderNames(std::vector<std::u16string>& out) {
  for (DWORD index = 0;; ++index) {
    DWORD type = 0;
    DWORD bytes = 0;
    if (!CryptEnumProvidersW(index, nullptr, 0, &type, nullptr, &bytes)) {
      const DWORD code = GetLastError();
      return code == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : code;
    }
    std::u16string name(bytes / sizeof(WCHAR), u'\0');
    if (!CryptEnumProvidersW(index, nullptr, 0, &type, name.data(), &bytes)) return GetLastError();
    while (!name.empty() && name.back() == u'\0') name.pop_back();
    out.push_back(std::move(name));
  }
}

// The public key of the pair of class `keySpec` into `entry`, or the code
// its export failed with.
void ExportKey(HCRYPTPROV prov, DWORD keySpec, PairEntry& entry) {
  DWORD bytes = 0;
  if (CryptExportPublicKeyInfo(prov, keySpec, kEncoding, nullptr, &bytes)) {
    entry.publicKey.resize(bytes);
    if (!CryptExportPublicKeyInfo(prov, keySpec, kEncoding,
                                  reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(entry.publicKey.data()),
                                  &bytes)) {
      entry.publicKey.clear();
    }
  }
  if (entry.publicKey.empty()) entry.keyCode = GetLastError();
}

// The container's pair of class `keySpec` into `entry`, its public key
// only when `keys` asks for it; false when the container holds none.
bool ReadPair(HCRYPTPROV prov, DWORD keySpec, PairKeys keys, PairEntry& entry) {
  HCRYPTKEY key = 0;
  entry.keySpec = keySpec;
  if (!CryptGetUserKey(prov, keySpec, &key)) return false;
  if (keys == PairKeys::Exported) ExportKey(prov, keySpec, entry);
  DWORD certBytes = 0;
  if (CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &certBytes, 0)) {
    entry.certificate.resize(certBytes);
    if (!CryptGetKeyParam(key, KP_CERTIFICATE, entry.certificate.data(), &certBytes, 0)) {
      entry.certificate.clear();
    } else {
      entry.certificate.resize(certBytes);
    }
  } else {
    entry.takesCertificate = GetLastError() != NTE_BAD_TYPE;
  }
  ordavik::crypt::GetPairDetails(key, entry.details);
  CryptDestroyKey(key);
  return true;
}

// The pairs of one container, opened by its name while the listing that
// gave it is under way (so that everything is answered from that listing).
void ReadContainer(const std::u16string& provider, const std::string& providerName,
                   const std::string& container, PairKeys keys, std::vector<PairEntry>& out) {
  const auto wide = ordavik::win32::Utf8ToUtf16(container);
  HCRYPTPROV prov = 0;
  if (!wide || !CryptAcquireContextW(&prov, wide->c_str(), provider.c_str(), PROV_RSA_FULL, 0)) {
    return;
  }
  for (const DWORD keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    PairEntry entry;
    entry.provider = provider;
    entry.providerName = providerName;
    entry.container = container;
    if (ReadPair(prov, keySpec, keys, entry)) out.push_back(std::move(entry));
  }
  CryptReleaseContext(prov, 0);
}

void ReadProvider(const std::u16string& provider, PairKeys keys, ProviderEntry& entry) {
  entry.name = ordavik::win32::Utf16ToUtf8(provider).value_or("");
  HCRYPTPROV verify = 0;
  if (!CryptAcquireContextW(&verify, nullptr, provider.c_str(), PROV_RSA_FULL,
                            CRYPT_VERIFYCONTEXT)) {
    entry.openCode = GetLastError();
    return;
  }
  // The size query takes the listing (one read of the provider's tokens);
  // the names then come from it, and so does everything asked of their
  // pairs while it lasts.
  DWORD bytes = 0;
  if (!CryptGetProvParam(verify, PP_ENUMCONTAINERS, nullptr, &bytes, CRYPT_FIRST)) {
    entry.listingCode = GetLastError();
    CryptReleaseContext(verify, 0);
    return;
  }
  std::vector<BYTE> name(bytes, 0);
  for (;;) {
    bytes = static_cast<DWORD>(name.size());
    if (!CryptGetProvParam(verify, PP_ENUMCONTAINERS, name.data(), &bytes, CRYPT_NEXT)) {
      const DWORD code = GetLastError();
      if (code != ERROR_NO_MORE_ITEMS) entry.listingCode = code;
      break;
    }
    ReadContainer(provider, entry.name, reinterpret_cast<const char*>(name.data()), keys,
                  entry.pairs);
  }
  CryptReleaseContext(verify, 0);
}

}  // namespace

DWORD ReadInventory(PairKeys keys, std::vector<ProviderEntry>& out) {
  out.clear();
  std::vector<std::u16string> names;
  if (const DWORD code = ProviderNames(names); code != ERROR_SUCCESS) return code;
  for (const std::u16string& provider : names) {
    ProviderEntry entry;
    ReadProvider(provider, keys, entry);
    out.push_back(std::move(entry));
  }
  return ERROR_SUCCESS;
}

bool HoldsKeyOf(PCCERT_CONTEXT cert, const PairEntry& pair) {
  return pair.key() != nullptr &&
         CertComparePublicKeyInfo(kEncoding, pair.key(), &cert->pCertInfo->SubjectPublicKeyInfo) !=
             0;
}

bool IsTarget(const PairEntry& pair, const std::string& target,
              const ordavik::crypt::PairSelector& selector) {
  if (target.empty()) return true;
  if (target.rfind("pkcs11:", 0) == 0) return selector.Selects(pair.details, pair.providerName);
  return pair.container == target;
}

OpenedPair::~OpenedPair() {
  if (key_ != 0) CryptDestroyKey(key_);
  if (prov_ != 0) CryptReleaseContext(prov_, 0);
}

bool OpenedPair::Open(const PairEntry& pair) {
  const auto container = ordavik::win32::Utf8ToUtf16(pair.container).value_or(u"");
  if (!CryptAcquireContextW(&prov_, container.c_str(), pair.provider.c_str(), PROV_RSA_FULL, 0)) {
    failedCall_ = "CryptAcquireContext";
    code_ = GetLastError();
    return false;
  }
  if (!CryptGetUserKey(prov_, pair.keySpec, &key_)) {
    failedCall_ = "CryptGetUserKey";
    code_ = GetLastError();
    return false;
  }
  return true;
}

}  // namespace ordavik::cert
