// SPDX-License-Identifier: Apache-2.0
// PKCS#11 sessions and attribute reads of the crypt layer.
#include "platform/crypt/session.h"

#include <unordered_set>

namespace ordavik::crypt::detail {

// Wraps raw PKCS#11 calls so that callers need not handle sessions, buffer sizes or search state
// themselves. A Session owns one module session, and its handle is passed to the free functions
// with the same function list. The attribute readers ask for lengths first, size their buffers
// from the checked answers, then fetch the values, starting over when a buffer proves too small.
// FindObjects collects the handles those readers work on.
Session::~Session() { Close(); }

CK_RV Session::Open(CK_FUNCTION_LIST* fn, CK_SLOT_ID slot, Access access) {
  Close();
  CK_FLAGS flags = CKF_SERIAL_SESSION;
  if (access == Access::ReadWrite) flags |= CKF_RW_SESSION;
  const CK_RV rv = fn->C_OpenSession(slot, flags, nullptr, nullptr, &session_);
  if (rv == CKR_OK) {
    fn_ = fn;
    open_ = true;
  }
  return rv;
}

void Session::Close() {
  if (open_) {
    fn_->C_CloseSession(session_);
    // Clearing the flag makes a second Close, or the destructor after an explicit one, a no-op.
    open_ = false;
  }
}

CK_RV ReadAttributeSize(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_TYPE type, CK_ULONG& size) {
  // A null value pointer makes the module report the length without copying anything.
  CK_ATTRIBUTE attr{type, nullptr, 0};
  const CK_RV rv = fn->C_GetAttributeValue(session, object, &attr, 1);
  if (rv != CKR_OK) return rv;
  // Tested before the cap: the marker is the largest CK_ULONG, so it would otherwise be reported
  // as CKR_DEVICE_MEMORY.
  if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (attr.ulValueLen > kMaxAttributeBytes) return CKR_DEVICE_MEMORY;
  size = attr.ulValueLen;
  return CKR_OK;
}

CK_RV ReadAttribute(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, Bytes& out) {
  out.clear();
  // The value may change size between the two calls (another writer); a few
  // rounds settle it.
  for (int round = 0; round < 3; ++round) {
    CK_ULONG size = 0;
    CK_RV rv = ReadAttributeSize(fn, session, object, type, size);
    if (rv != CKR_OK) return rv;
    out.resize(size);
    CK_ATTRIBUTE attr{type, out.data(), size};
    rv = fn->C_GetAttributeValue(session, object, &attr, 1);
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    if (rv != CKR_OK) {
      out.clear();
      return rv;
    }
    // The length was announced a moment ago and the buffer made for it: a
    // fill that claims more, or none, is the module's fault.
    if (attr.ulValueLen > size) {
      out.clear();
      return CKR_GENERAL_ERROR;
    }
    out.resize(attr.ulValueLen);
    return CKR_OK;
  }
  out.clear();
  return CKR_GENERAL_ERROR;
}

namespace {

// ReadAttributes' two calls: `out[i]` is types[i]'s value, empty when the
// object does not give it.
CK_RV ReadValues(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                 const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<Bytes>& out) {
  out.assign(types.size(), Bytes{});
  // Every call costs a module like SoftHSM2 a look at its files, so the
  // lengths come in one call and the values in a second.
  for (int round = 0; round < 3; ++round) {
    std::vector<CK_ATTRIBUTE> tmpl;
    tmpl.reserve(types.size());
    for (const CK_ATTRIBUTE_TYPE type : types) tmpl.push_back({type, nullptr, 0});
    CK_RV rv =
        fn->C_GetAttributeValue(session, object, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()));
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID) {
      return rv;
    }
    std::vector<CK_ATTRIBUTE> wanted;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
      if (tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || tmpl[i].ulValueLen == 0) continue;
      if (tmpl[i].ulValueLen > kMaxAttributeBytes) return CKR_DEVICE_MEMORY;
      out[i].resize(tmpl[i].ulValueLen);
      wanted.push_back({types[i], out[i].data(), tmpl[i].ulValueLen});
      index.push_back(i);
    }
    if (wanted.empty()) return CKR_OK;
    rv = fn->C_GetAttributeValue(session, object, wanted.data(),
                                 static_cast<CK_ULONG>(wanted.size()));
    // A value that changed size in between (another writer): ask again.
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    if (rv != CKR_OK) {
      out.assign(types.size(), Bytes{});
      return rv;
    }
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      if (wanted[k].ulValueLen > tmpl[index[k]].ulValueLen) {
        out.assign(types.size(), Bytes{});
        return CKR_GENERAL_ERROR;
      }
      out[index[k]].resize(wanted[k].ulValueLen);
    }
    return CKR_OK;
  }
  out.assign(types.size(), Bytes{});
  return CKR_GENERAL_ERROR;
}

}  // namespace

CK_RV ReadAttributes(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     const std::vector<CK_ATTRIBUTE_TYPE>& types, Attributes& out) {
  std::vector<Bytes> values;
  const CK_RV rv = ReadValues(fn, session, object, types, values);
  out = Attributes{};
  for (std::size_t i = 0; i < types.size(); ++i) {
    out.Want(types[i], 0);
    if (values[i].empty()) {
      out.Wipe(types[i]);
    } else {
      out.Set(types[i], std::move(values[i]));
    }
  }
  return rv;
}

CK_RV FindObjects(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_ATTRIBUTE* query,
                  CK_ULONG count, const FindRule& rule, std::vector<CK_OBJECT_HANDLE>& out) {
  CK_RV rv = fn->C_FindObjectsInit(session, query, count);
  if (rv != CKR_OK) {
    if (rule.afterFailedInit == FindRule::AfterFailedInit::Final) fn->C_FindObjectsFinal(session);
    return rv;
  }
  std::vector<CK_OBJECT_HANDLE> batch(rule.batch);
  // Handles this search gave: a batch that repeats one is a search that
  // started over, and would never end.
  std::unordered_set<CK_OBJECT_HANDLE> seen;
  for (;;) {
    CK_ULONG got = 0;
    rv = fn->C_FindObjects(session, batch.data(), rule.batch, &got);
    if (rv != CKR_OK) break;
    if (got > rule.batch) {
      rv = CKR_GENERAL_ERROR;
      break;
    }
    for (CK_ULONG i = 0; i < got && rv == CKR_OK; ++i) {
      if (!seen.insert(batch[i]).second || seen.size() > kMaxSearchHandles) rv = CKR_GENERAL_ERROR;
    }
    if (rv != CKR_OK) break;
    out.insert(out.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(got));
    if (rule.end == FindRule::End::ShortBatch ? got < rule.batch : got == 0) break;
  }
  const CK_RV final = fn->C_FindObjectsFinal(session);
  return rv != CKR_OK ? rv : final;
}

}  // namespace ordavik::crypt::detail
