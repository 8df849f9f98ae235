// SPDX-License-Identifier: Apache-2.0
// Providers, contexts, container enumeration and the key queries the listing
// makes, answered from the provider's index.
#include <algorithm>
#include <cstring>

#include "platform/crypt/failure.h"
#include "platform/crypt/handles.h"
#include "platform/crypt/index.h"
#include "platform/crypt/lock.h"
#include "platform/crypt/registry.h"
#include "platform/crypt/session.h"
#include "platform/crypt/text.h"

using namespace ordavik::crypt::detail;

namespace {

// The checks a Get*Param call makes once its handle is known, in this order:
// a byte count to fill (ERROR_INVALID_PARAMETER), the one parameter the call
// answers (NTE_BAD_TYPE), no flag outside those it takes (NTE_BAD_FLAGS).
// TRUE when all hold, else FALSE with the code set.
BOOL CheckParamCall(const DWORD* dataBytes, DWORD param, DWORD answered, DWORD flags,
                    DWORD flagsTaken) {
  if (dataBytes == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (param != answered) return Fail(NTE_BAD_TYPE);
  if ((flags & ~flagsTaken) != 0) return Fail(NTE_BAD_FLAGS);
  return TRUE;
}

// Hands `size` bytes to a caller's buffer of *bufferBytes bytes: TRUE with
// them copied, or ERROR_MORE_DATA (nothing copied) when they do not fit.
// *bufferBytes becomes `size` either way.
BOOL GiveBytes(const void* bytes, DWORD size, void* buffer, DWORD* bufferBytes) {
  const bool fits = *bufferBytes >= size;
  *bufferBytes = size;
  if (!fits) return Fail(ERROR_MORE_DATA);
  if (size != 0) std::memcpy(buffer, bytes, size);
  return TRUE;
}

bool StillThere(const ContextObject& context, const KeyPair& pair);

// TakeSnapshot, the result kept as the module's latest snapshot.
CK_RV TakeLatestSnapshot(Module& module, std::shared_ptr<Snapshot>& out) {
  const CK_RV rv = TakeSnapshot(module, out);
  if (rv == CKR_OK) module.latest = out;
  return rv;
}

// Judges the certificates of the pair that stands for `pair` in `latest`
// too: a write through `pair` updates that one as well, and a judgement made
// later must not undo its update.
void JudgeSamePair(Snapshot* latest, const KeyPair& pair) {
  if (latest != nullptr) latest->ForSamePair(pair, [](KeyPair& same) { JudgeCertificates(same); });
}

}  // namespace

BOOL CryptEnumProvidersW(DWORD index, DWORD* reserved, DWORD flags, DWORD* type, LPWSTR name,
                         DWORD* nameBytes) {
  const auto lock = LockCryptLayer();
  if (reserved != nullptr || type == nullptr || nameBytes == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  // Modules that failed are listed too: the user sees them, and opening one
  // says why it cannot be used. A registry p11-kit refuses as a whole lists
  // nothing, and says so at every index, the first included.
  const auto& modules = Modules();
  if (RegistryRefused()) return Fail(ORDAVIK_E_MODULE_REGISTRY);
  if (index >= modules.size()) return Fail(ERROR_NO_MORE_ITEMS);
  const Module* found = modules[index].get();
  const auto needed = static_cast<DWORD>((found->wideName.size() + 1) * sizeof(WCHAR));
  *type = PROV_RSA_FULL;
  if (name == nullptr) {
    *nameBytes = needed;
    return TRUE;
  }
  // The name with its terminator.
  return GiveBytes(found->wideName.c_str(), needed, name, nameBytes);
}

BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD provType,
                          DWORD flags) {
  const auto lock = LockCryptLayer();
  if (prov == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *prov = 0;
  if (provider == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (flags != 0 && flags != CRYPT_VERIFYCONTEXT) return Fail(NTE_BAD_FLAGS);
  const auto providerName = Utf16ToUtf8(provider);
  Module* module = providerName ? FindModule(*providerName) : nullptr;
  if (module == nullptr) return Fail(NTE_KEYSET_NOT_DEF);
  if (provType != PROV_RSA_FULL) return Fail(NTE_PROV_TYPE_NO_MATCH);
  if (const CK_RV rv = StartModule(*module); rv != CKR_OK) return Fail(CodeFromFailedStart(rv));

  const bool noContainer = container == nullptr || container[0] == 0;
  auto context = std::make_shared<ContextObject>();
  context->module = module;
  if (flags == CRYPT_VERIFYCONTEXT) {
    if (!noContainer) return Fail(NTE_BAD_KEYSET);
    context->verify = true;
    *prov = NewContextHandle(std::move(context));
    return TRUE;
  }
  if (noContainer) return Fail(NTE_BAD_KEYSET);
  const auto containerName = Utf16ToUtf8(container);
  if (!containerName) return Fail(NTE_BAD_KEYSET);

  // The latest snapshot answers names the listing just enumerated; a name it
  // does not know may have appeared since, so the token is read again once.
  std::shared_ptr<Snapshot> snapshot = module->latest;
  const Container* found = snapshot ? snapshot->Find(*containerName) : nullptr;
  if (found == nullptr) {
    if (const CK_RV rv = TakeLatestSnapshot(*module, snapshot); rv != CKR_OK) return FailCkr(rv);
    found = snapshot->Find(*containerName);
    if (found == nullptr) return Fail(NTE_BAD_KEYSET);
  }
  context->snapshot = std::move(snapshot);
  context->container = found;
  *prov = NewContextHandle(std::move(context));
  return TRUE;
}

BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* dataBytes, DWORD flags) {
  const auto lock = LockCryptLayer();
  ContextObject* context = LookupContext(prov);
  if (context == nullptr) return FALSE;
  if (!CheckParamCall(dataBytes, param, PP_ENUMCONTAINERS, flags, CRYPT_FIRST | CRYPT_NEXT)) {
    return FALSE;
  }

  if ((flags & CRYPT_FIRST) != 0 || !context->enumSnapshot) {
    std::shared_ptr<Snapshot> snapshot;
    if (const CK_RV rv = TakeLatestSnapshot(*context->module, snapshot); rv != CKR_OK) {
      return FailCkr(rv);
    }
    context->listing = ListingHold(snapshot);
    context->enumSnapshot = std::move(snapshot);
    context->enumPos = 0;
  }
  const Snapshot& snapshot = *context->enumSnapshot;
  if (data == nullptr) {
    *dataBytes = static_cast<DWORD>(snapshot.longestName + 1);
    return TRUE;
  }
  if (context->enumPos >= snapshot.containers.size()) {
    context->listing = ListingHold();
    // A token that failed while it was read is said where the end would be:
    // the healthy tokens' containers are all given first, and the caller
    // reports a failing enumeration as it reports any.
    return Fail(snapshot.tokenFailure != CKR_OK ? CodeFromCkr(snapshot.tokenFailure)
                                                : ERROR_NO_MORE_ITEMS);
  }
  const std::string& name = snapshot.containers[context->enumPos].name;
  // The name with its terminator; a name that does not fit is offered again.
  if (!GiveBytes(name.c_str(), static_cast<DWORD>(name.size() + 1), data, dataBytes)) {
    return FALSE;
  }
  ++context->enumPos;
  return TRUE;
}

BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key) {
  const auto lock = LockCryptLayer();
  ContextObject* context = LookupContext(prov);
  if (context == nullptr) return FALSE;
  if (key == nullptr || context->verify) return Fail(ERROR_INVALID_PARAMETER);
  *key = 0;
  if (!ValidKeySpec(keySpec)) return Fail(NTE_BAD_KEY);
  KeyPair* pair = context->container->pair(keySpec);
  if (pair == nullptr) return Fail(NTE_NO_KEY);

  JudgeCertificates(*pair);
  JudgeSamePair(context->module->latest.get(), *pair);
  // While the enumeration that read the token is under way, the snapshot is
  // as fresh as an answer can be. Otherwise the index may be older than the
  // token: the pair's key object must still be the object the index saw
  // (same class, same label, same CKA_ID). A relabelled pair belongs to
  // another container now, and a write through this name must not reach it.
  std::vector<const KeyPair*>& checked = context->stillThere;
  if (context->snapshot->listings == 0 &&
      std::find(checked.begin(), checked.end(), pair) == checked.end()) {
    if (!StillThere(*context, *pair)) return FALSE;
    checked.push_back(pair);
  }

  auto object = std::make_shared<KeyObject>();
  object->module = context->module;
  object->snapshot = context->snapshot;
  object->pair = pair;
  object->keySpec = keySpec;
  *key = NewKeyHandle(std::move(object));
  return TRUE;
}

namespace {

// True when the pair's anchor is still the key object the index saw; FALSE
// with the code set otherwise (NTE_NO_KEY when it is gone or changed).
bool StillThere(const ContextObject& context, const KeyPair& pair) {
  CK_FUNCTION_LIST* fn = context.module->fn;
  const Session& session = *pair.token->session;
  const CK_OBJECT_HANDLE anchor = pair.anchor();
  Attributes read;
  read.Want<CK_OBJECT_CLASS>(CKA_CLASS).Want(CKA_LABEL, static_cast<CK_ULONG>(pair.label.size()));
  if (pair.hasId) read.Want(CKA_ID, static_cast<CK_ULONG>(pair.id.size()));
  const CK_RV rv = fn->C_GetAttributeValue(session.handle(), anchor, read.data(), read.count());
  if (rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_BUFFER_TOO_SMALL ||
      rv == CKR_ATTRIBUTE_TYPE_INVALID) {
    return Fail(NTE_NO_KEY);
  }
  if (rv != CKR_OK) return FailCkr(rv);
  const CK_OBJECT_CLASS expected = anchor == pair.privateKey ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
  const Bytes label(pair.label.begin(), pair.label.end());
  if (read.Number<CK_OBJECT_CLASS>(CKA_CLASS) != expected || read.Value(CKA_LABEL) != label ||
      (pair.hasId && read.Value(CKA_ID) != pair.id)) {
    return Fail(NTE_NO_KEY);
  }
  return true;
}

}  // namespace

BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* dataBytes, DWORD flags) {
  const auto lock = LockCryptLayer();
  KeyObject* object = LookupKey(key);
  if (object == nullptr) return FALSE;
  if (!CheckParamCall(dataBytes, param, KP_CERTIFICATE, flags, 0)) return FALSE;
  KeyPair& pair = *object->pair;
  const auto none = [&pair]() {
    const bool cannotTake = !pair.hasId || (pair.token->flags & CKF_WRITE_PROTECTED) != 0;
    return Fail(cannotTake ? NTE_BAD_TYPE : SCARD_E_NO_SUCH_CERTIFICATE);
  };
  // While the enumeration that read the token is under way, the value it
  // read answers. Otherwise the index may be older than the token: a
  // certificate object removed behind its back is no longer the pair's, and
  // the next one, if any, answers. The size query checks too, so that a
  // pair whose certificate is gone is offered again.
  JudgeCertificates(pair);
  if (object->snapshot->listings > 0 && !pair.certificates.empty() &&
      !pair.certificates.front().value.empty()) {
    const Bytes& read = pair.certificates.front().value;
    if (data == nullptr) {
      *dataBytes = static_cast<DWORD>(read.size());
      return TRUE;
    }
    return GiveBytes(read.data(), static_cast<DWORD>(read.size()), data, dataBytes);
  }
  CK_FUNCTION_LIST* fn = object->module->fn;
  const Session& session = *pair.token->session;
  CK_RV rv = CKR_OK;
  Bytes value;
  while (!pair.certificates.empty()) {
    const CK_OBJECT_HANDLE cert = pair.certificates.front().handle;
    rv = data == nullptr ? ReadAttributeSize(fn, session.handle(), cert, CKA_VALUE,
                                             pair.certificates.front().valueBytes)
                         : ReadAttribute(fn, session.handle(), cert, CKA_VALUE, value);
    if (rv == CKR_OK) break;
    if (rv != CKR_OBJECT_HANDLE_INVALID) return FailCkr(rv);
    pair.certificates.erase(pair.certificates.begin());
  }
  if (pair.certificates.empty()) return none();
  if (data == nullptr) {
    *dataBytes = static_cast<DWORD>(pair.certificates.front().valueBytes);
    return TRUE;
  }
  pair.certificates.front().valueBytes = value.size();
  return GiveBytes(value.data(), static_cast<DWORD>(value.size()), data, dataBytes);
}

BOOL CryptDestroyKey(HCRYPTKEY key) {
  const auto lock = LockCryptLayer();
  return ReleaseHandle(key, HandleKind::Key);
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  const auto lock = LockCryptLayer();
  if (LookupContext(prov) == nullptr) return FALSE;
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  return ReleaseHandle(prov, HandleKind::Context);
}
