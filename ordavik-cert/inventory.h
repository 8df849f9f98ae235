// SPDX-License-Identifier: Apache-2.0
// Every key pair of every token of every provider, read through the crypt
// layer as the dialog reads them: one listing per provider, the pairs'
// keys, certificates and details answered from that listing.
#pragma once

#include <string>
#include <vector>

#include "platform/crypt/cert_files.h"
#include "platform/crypt/pair_details.h"
#include "platform/crypt/wincrypt.h"

namespace ordavik::cert {

using ordavik::crypt::CertificateBytes;

struct PairEntry {
  std::u16string provider;  // as CryptAcquireContextW takes it
  std::string providerName;
  std::string container;  // UTF-8, as the dialog names it
  DWORD keySpec = 0;      // AT_KEYEXCHANGE or AT_SIGNATURE
  // The CERT_PUBLIC_KEY_INFO block CryptExportPublicKeyInfo gave; empty
  // when the pair's key cannot be read (its code in keyCode) or was not
  // asked for.
  std::vector<BYTE> publicKey;
  DWORD keyCode = ERROR_SUCCESS;
  CertificateBytes certificate;  // its certificate, empty when it has none
  bool takesCertificate = true;  // false: write-protected, or no CKA_ID
  ordavik::crypt::PairDetails details;

  const CERT_PUBLIC_KEY_INFO* key() const {
    return publicKey.empty() ? nullptr
                             : reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(publicKey.data());
  }
};

struct ProviderEntry {
  std::string name;
  DWORD openCode = ERROR_SUCCESS;     // opening it failed with this code
  DWORD listingCode = ERROR_SUCCESS;  // its listing ended with this code (a token failed)
  std::vector<PairEntry> pairs;
};

// Whether a reading exports each pair's public key: what finds a pair by a
// certificate's key needs it; what only shows pairs does not, and skips the
// key's decoding.
enum class PairKeys { Exported, Skipped };

// Reads every provider, each pair's public key as `keys` says. ERROR_SUCCESS
// with `out` filled, providers that do not start and tokens that fail
// recorded in their entries; otherwise the code CryptEnumProvidersW failed
// with (the registry refused).
DWORD ReadInventory(PairKeys keys, std::vector<ProviderEntry>& out);

// True when the decoded certificate `cert` holds the key of `pair`, as
// CertComparePublicKeyInfo judges.
bool HoldsKeyOf(PCCERT_CONTEXT cert, const PairEntry& pair);

// Whether `pair` is the one `target` names: a pkcs11: URI (`selector`, its
// parsed form), a container name, or (empty) any pair.
bool IsTarget(const PairEntry& pair, const std::string& target,
              const ordavik::crypt::PairSelector& selector);

// The pair's context and key, opened afresh by its container's name, and
// released with this object.
class OpenedPair {
 public:
  OpenedPair() = default;
  ~OpenedPair();
  OpenedPair(const OpenedPair&) = delete;
  OpenedPair& operator=(const OpenedPair&) = delete;

  // True once open; else the call that failed (failedCall()) and its code.
  bool Open(const PairEntry& pair);
  HCRYPTKEY key() const { return key_; }
  const char* failedCall() const { return failedCall_; }
  DWORD code() const { return code_; }

 private:
  HCRYPTPROV prov_ = 0;
  HCRYPTKEY key_ = 0;
  const char* failedCall_ = "";
  DWORD code_ = ERROR_SUCCESS;
};

}  // namespace ordavik::cert
