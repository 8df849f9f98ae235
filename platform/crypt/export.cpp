// SPDX-License-Identifier: Apache-2.0
// CryptExportPublicKeyInfo: a key pair's SubjectPublicKeyInfo (public_key.h
// builds it from the key objects' attributes) laid out as one
// CERT_PUBLIC_KEY_INFO block.
#include <cstring>

#include "platform/crypt/failure.h"
#include "platform/crypt/handles.h"
#include "platform/crypt/lock.h"
#include "platform/crypt/public_key.h"

using namespace ordavik::crypt::detail;

BOOL CryptExportPublicKeyInfo(HCRYPTPROV prov, DWORD keySpec, DWORD encoding,
                              CERT_PUBLIC_KEY_INFO* info, DWORD* infoBytes) {
  auto lock = LockCryptLayer();
  ContextObject* context = LookupContext(prov);
  if (context == nullptr) return FALSE;
  if ((encoding & X509_ASN_ENCODING) == 0 ||
      (encoding & ~(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) != 0) {
    return Fail(NTE_BAD_FLAGS);
  }
  if (infoBytes == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (!ValidKeySpec(keySpec)) return Fail(NTE_BAD_KEY);
  if (context->verify || context->container == nullptr) return Fail(NTE_NO_KEY);
  const KeyPair* pair = context->container->pair(keySpec);
  if (pair == nullptr) return Fail(NTE_NO_KEY);

  // From the key attributes the container's snapshot read: a key object's
  // public values never change, and on a token where every call is a round
  // trip a session and a read for each of the caller's size query and fill
  // would be most of a press. The write reads the pair afresh in its own
  // session before it stores anything.
  Bytes spki;
  Verdict verdict = Verdict::None;
  if (CK_RV rv = KnownPairKey(*pair, spki, verdict); rv != CKR_OK) return FailWith(rv, verdict);
  const auto parts = SplitPublicKeyInfo(spki.data(), spki.size());
  if (!parts) return Fail(NTE_BAD_KEY);

  const std::size_t needed = sizeof(CERT_PUBLIC_KEY_INFO) + parts->oid.size() + 1 +
                             parts->parameters.size() + parts->keyBits.size();
  if (needed > UINT32_MAX) return Fail(NTE_BAD_KEY);
  const DWORD size = static_cast<DWORD>(needed);
  if (info == nullptr) {
    *infoBytes = size;
    return TRUE;
  }
  if (*infoBytes < size) {
    *infoBytes = size;
    return Fail(ERROR_MORE_DATA);
  }
  // The block holds the structure and then the data its pointers refer to,
  // so the caller can keep or free it as one piece.
  BYTE* tail = reinterpret_cast<BYTE*>(info) + sizeof(CERT_PUBLIC_KEY_INFO);
  *info = CERT_PUBLIC_KEY_INFO{};
  info->Algorithm.pszObjId = reinterpret_cast<LPSTR>(tail);
  std::memcpy(tail, parts->oid.c_str(), parts->oid.size() + 1);
  tail += parts->oid.size() + 1;
  info->Algorithm.Parameters.cbData = static_cast<DWORD>(parts->parameters.size());
  if (!parts->parameters.empty()) {
    info->Algorithm.Parameters.pbData = tail;
    std::memcpy(tail, parts->parameters.data(), parts->parameters.size());
    tail += parts->parameters.size();
  }
  info->PublicKey.cbData = static_cast<DWORD>(parts->keyBits.size());
  info->PublicKey.cUnusedBits = parts->unusedBits;
  if (!parts->keyBits.empty()) {
    info->PublicKey.pbData = tail;
    std::memcpy(tail, parts->keyBits.data(), parts->keyBits.size());
  }
  *infoBytes = size;
  return TRUE;
}
