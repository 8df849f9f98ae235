// SPDX-License-Identifier: Apache-2.0
// The handle table: contexts and keys by id, certificate contexts by pointer.
#include "platform/crypt/handles.h"

#include <unordered_map>

namespace ordavik::crypt::detail {
namespace {

struct Entry {
  HandleKind kind;
  std::shared_ptr<ContextObject> context;
  std::shared_ptr<KeyObject> key;
};

struct Table {
  // Ids start well above zero and only grow, so a released id never comes
  // back to life as another object.
  ULONG_PTR next = 0x1000;
  std::unordered_map<ULONG_PTR, Entry> entries;
  std::unordered_map<PCCERT_CONTEXT, std::shared_ptr<void>> certificates;
};

// Never destroyed, like the registry: the handles' snapshots hold open
// sessions, and a static destructor runs when the modules' own static
// objects may already be gone, so closing them then would call into a
// torn-down module. ShutdownCryptLayer forgets the handles while the modules
// still run; an exit that skips it leaves them to the process's end.
Table& TheTable() {
  static Table* const table = new Table;
  return *table;
}

Entry* Lookup(ULONG_PTR handle, HandleKind kind) {
  auto& table = TheTable();
  const auto it = table.entries.find(handle);
  if (handle == 0 || it == table.entries.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (it->second.kind != kind) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &it->second;
}

}  // namespace

HCRYPTPROV NewContextHandle(std::shared_ptr<ContextObject> object) {
  auto& table = TheTable();
  const ULONG_PTR id = table.next++;
  table.entries.emplace(id, Entry{HandleKind::Context, std::move(object), nullptr});
  return id;
}

HCRYPTKEY NewKeyHandle(std::shared_ptr<KeyObject> object) {
  auto& table = TheTable();
  const ULONG_PTR id = table.next++;
  table.entries.emplace(id, Entry{HandleKind::Key, nullptr, std::move(object)});
  return id;
}

ContextObject* LookupContext(HCRYPTPROV handle) {
  Entry* entry = Lookup(handle, HandleKind::Context);
  return entry != nullptr ? entry->context.get() : nullptr;
}

KeyObject* LookupKey(HCRYPTKEY handle) {
  Entry* entry = Lookup(handle, HandleKind::Key);
  return entry != nullptr ? entry->key.get() : nullptr;
}

std::shared_ptr<KeyObject> ShareKey(HCRYPTKEY handle) {
  Entry* entry = Lookup(handle, HandleKind::Key);
  return entry != nullptr ? entry->key : nullptr;
}

BOOL ReleaseHandle(ULONG_PTR handle, HandleKind kind) {
  if (Lookup(handle, kind) == nullptr) return FALSE;
  TheTable().entries.erase(handle);
  return TRUE;
}

void RegisterCertificate(PCCERT_CONTEXT cert, std::shared_ptr<void> storage) {
  TheTable().certificates[cert] = std::move(storage);
}

bool ReleaseCertificate(PCCERT_CONTEXT cert) {
  return cert != nullptr && TheTable().certificates.erase(cert) == 1;
}

std::size_t HandleCount() {
  const auto& table = TheTable();
  return table.entries.size() + table.certificates.size();
}

void ClearHandles() {
  auto& table = TheTable();
  table.entries.clear();
  table.certificates.clear();
}

}  // namespace ordavik::crypt::detail
