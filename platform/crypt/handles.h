// SPDX-License-Identifier: Apache-2.0
// The crypt layer's handle table: contexts and keys by id, certificate
// contexts by pointer, each checked on entry and counted.
//
// Handles are the Win32 surface's own notion, and looking one up is the
// first thing an entry point does, so the lookups and ReleaseHandle set the
// last error themselves (the one exception to failure.h's rule that only
// entry points set codes); nothing else here fails.
// Nothing outside platform/crypt/ includes this header.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/crypt/index.h"
#include "platform/crypt/registry.h"
#include "platform/crypt/wincrypt.h"

namespace ordavik::crypt::detail {

enum class HandleKind { Context, Key };

// A CryptAcquireContextW result.
struct ContextObject {
  Module* module = nullptr;
  bool verify = false;  // CRYPT_VERIFYCONTEXT: no container
  // Container contexts: the snapshot the container was found in and the
  // container itself (points into that snapshot).
  std::shared_ptr<Snapshot> snapshot;
  const Container* container = nullptr;
  // PP_ENUMCONTAINERS state: the snapshot being enumerated and the position.
  std::shared_ptr<Snapshot> enumSnapshot;
  std::size_t enumPos = 0;
  // Marks enumSnapshot's enumeration as under way until it reaches its end.
  ListingHold listing;
  // The container's pairs CryptGetUserKey has already found still there:
  // a caller that asks for a key again (which pair, then that one) costs the
  // token no second read, and a write checks its pair afresh in any case.
  std::vector<const KeyPair*> stillThere;
};

// A CryptGetUserKey result.
struct KeyObject {
  Module* module = nullptr;
  std::shared_ptr<Snapshot> snapshot;  // keeps `pair` alive
  KeyPair* pair = nullptr;
  DWORD keySpec = 0;
};

// Context and key handles are small ids from a table (never pointers), never
// reused within a process.
HCRYPTPROV NewContextHandle(std::shared_ptr<ContextObject> object);
HCRYPTKEY NewKeyHandle(std::shared_ptr<KeyObject> object);

// The object behind a live handle; null with the last error set otherwise:
// ERROR_INVALID_HANDLE for null/unknown/released, ERROR_INVALID_PARAMETER for
// a live handle of the other kind.
ContextObject* LookupContext(HCRYPTPROV handle);
// LookupKey's object, shared: for a call that may run a nested event loop (a
// PIN prompt) in which the key's handle could be destroyed.
std::shared_ptr<KeyObject> ShareKey(HCRYPTKEY handle);
KeyObject* LookupKey(HCRYPTKEY handle);

// Drops a live handle of that kind; FALSE with the codes of the lookups.
BOOL ReleaseHandle(ULONG_PTR handle, HandleKind kind);

// Certificate contexts are pointers (PCCERT_CONTEXT) the layer hands out. Their
// owner registers each with the storage that backs it; the set counts toward
// LiveHandleCount.
void RegisterCertificate(PCCERT_CONTEXT cert, std::shared_ptr<void> storage);
// Forgets the certificate and frees its storage; false when it is not live.
bool ReleaseCertificate(PCCERT_CONTEXT cert);

// Live contexts + keys + certificates.
std::size_t HandleCount();
// Forgets every handle (ResetCryptLayer only does this with none alive).
void ClearHandles();

}  // namespace ordavik::crypt::detail
