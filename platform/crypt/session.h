// SPDX-License-Identifier: Apache-2.0
// PKCS#11 sessions and attribute reads of the crypt layer.
// Nothing outside platform/crypt/ includes this header.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/crypt/attributes.h"
#include "platform/crypt/der.h"
#include "platform/crypt/pkcs11.h"
#include "platform/win32/cert_limit.h"

namespace ordavik::crypt::detail {

// A PKCS#11 session that closes itself. Read-only unless asked for read/write.
class Session {
 public:
  // Whether the session may change the token's objects (CKF_RW_SESSION).
  enum class Access { ReadOnly, ReadWrite };

  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a serial session on `slot`; returns the module's result. Closes a
  // session opened earlier by this object first.
  CK_RV Open(CK_FUNCTION_LIST* fn, CK_SLOT_ID slot, Access access = Access::ReadOnly);
  void Close();
  CK_SESSION_HANDLE handle() const { return session_; }

 private:
  CK_FUNCTION_LIST* fn_ = nullptr;
  CK_SESSION_HANDLE session_ = 0;
  bool open_ = false;
};

// Reads one attribute of any length into `out`. CKR_OK with the value;
// CKR_ATTRIBUTE_TYPE_INVALID / CKR_ATTRIBUTE_SENSITIVE when the object does
// not give it (out emptied); CKR_GENERAL_ERROR when the module's fill claims
// a length above the one it announced (CK_UNAVAILABLE_INFORMATION included);
// any other result as the module gave it (CKR_OBJECT_HANDLE_INVALID when the
// object is gone).
// Values longer than kMaxAttributeBytes give CKR_DEVICE_MEMORY: no attribute
// the layer reads is near that long, and a module's length is not trusted
// to size an allocation.
CK_RV ReadAttribute(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, Bytes& out);
inline constexpr CK_ULONG kMaxAttributeBytes = 1 << 20;
// A certificate the store takes must be readable back (the write checks it).
static_assert(kMaxAttributeBytes >= ordavik::win32::kMaxCertificateBytes);

// Several attributes of one object, in two calls whatever their number
// (lengths, then values), kept by type in `out` (replaced): a type whose
// value is empty or not given is not Given there. CKR_OK, or the failing
// result as ReadAttribute gives it (CKR_GENERAL_ERROR for a fill longer than
// its announced length).
CK_RV ReadAttributes(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     const std::vector<CK_ATTRIBUTE_TYPE>& types, Attributes& out);

// The length of one attribute, which also proves the object is still there.
// Results as ReadAttribute's.
CK_RV ReadAttributeSize(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_TYPE type, CK_ULONG& size);

// How a caller runs an object search: how many handles it asks for at a time,
// how it knows the search is over, and whether it ends a search whose
// C_FindObjectsInit failed (some modules start one all the same, and a search
// left open blocks the session's next one).
struct FindRule {
  enum class End {
    ShortBatch,  // a batch with fewer handles than asked for is the last
    EmptyBatch,  // only an empty batch is the last
  };
  enum class AfterFailedInit {
    Leave,  // nothing more is called
    Final,  // C_FindObjectsFinal is called all the same
  };
  constexpr FindRule(CK_ULONG batchSize, End last, AfterFailedInit failedInit)
      : batch(batchSize), end(last), afterFailedInit(failedInit) {}

  CK_ULONG batch;
  End end;
  AfterFailedInit afterFailedInit;
};

// Runs one search for the objects matching `query` (`count` attributes; none
// for every object the session sees) and appends their handles to `out`, in
// the token's find order. C_FindObjectsFinal ends every search that started.
// CKR_OK, or the first failing result (C_FindObjectsInit's, C_FindObjects',
// else C_FindObjectsFinal's); `out` may hold part of the objects then. A
// module's fault fails the search with CKR_GENERAL_ERROR: a batch count above
// the batch asked for (nothing past the batch is read), a handle the search
// gave already (a search that would never end), more than kMaxSearchHandles
// handles in all.
CK_RV FindObjects(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_ATTRIBUTE* query,
                  CK_ULONG count, const FindRule& rule, std::vector<CK_OBJECT_HANDLE>& out);
// Far more objects than any real token holds.
inline constexpr std::size_t kMaxSearchHandles = 100000;

}  // namespace ordavik::crypt::detail
