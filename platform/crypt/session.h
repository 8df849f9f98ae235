// PKCS#11 sessions and attribute reads of the crypt layer.
// Nothing outside platform/crypt/ includes this header.
#pragma once

#include <vector>

#include "platform/crypt/der.h"
#include "platform/crypt/pkcs11.h"
#include "platform/win32/cert_limit.h"

namespace ordavik::crypt::detail {

// A PKCS#11 session that closes itself. Read-only unless asked for read/write.
class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a serial session on `slot`; returns the module's result. Closes a
  // session opened earlier by this object first.
  CK_RV Open(CK_FUNCTION_LIST* fn, CK_SLOT_ID slot, bool readWrite = false);
  void Close();
  CK_SESSION_HANDLE handle() const { return session_; }
  bool isOpen() const { return open_; }

 private:
  CK_FUNCTION_LIST* fn_ = nullptr;
  CK_SESSION_HANDLE session_ = 0;
  bool open_ = false;
};

// Reads one attribute of any length into `out`. CKR_OK with the value;
// CKR_ATTRIBUTE_TYPE_INVALID / CKR_ATTRIBUTE_SENSITIVE when the object does
// not give it (out emptied); any other result as the module gave it
// (CKR_OBJECT_HANDLE_INVALID when the object is gone).
// Values longer than kMaxAttributeBytes give CKR_DEVICE_MEMORY: no attribute
// the layer reads is near that long, and a module's length is not trusted
// to size an allocation.
CK_RV ReadAttribute(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, Bytes& out);
inline constexpr CK_ULONG kMaxAttributeBytes = 1 << 20;
// A certificate the store takes must be readable back (the write checks it).
static_assert(kMaxAttributeBytes >= ordavik::win32::kMaxCertificateBytes);

// Several attributes of one object, in two calls whatever their number
// (lengths, then values). `out[i]` is types[i]'s value, empty when the object
// does not give it. CKR_OK, or the failing result as ReadAttribute gives it.
CK_RV ReadAttributes(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<Bytes>& out);

// The length of one attribute, which also proves the object is still there.
// Results as ReadAttribute's.
CK_RV ReadAttributeSize(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_TYPE type, CK_ULONG& size);

}  // namespace ordavik::crypt::detail
