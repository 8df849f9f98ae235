// SPDX-License-Identifier: Apache-2.0
// The listing's read of one object: every attribute it uses in one call,
// again for the values longer than their first buffers, attribute by
// attribute for a module that does not answer a whole template.
// Nothing outside platform/crypt/ includes this header.
#pragma once

#include <string>

#include "platform/crypt/attributes.h"
#include "platform/crypt/der.h"
#include "platform/crypt/pkcs11.h"
#include "platform/crypt/public_key.h"

namespace ordavik::crypt::detail {

// What one object of the token is, as far as the snapshot needs it.
struct RawObject {
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  CK_OBJECT_CLASS cls = CK_UNAVAILABLE_INFORMATION;
  bool hasId = false;
  Bytes id;
  std::string label;
  CK_KEY_TYPE keyType = CK_UNAVAILABLE_INFORMATION;
  bool decrypt = false, unwrap = false, derive = false, encrypt = false, wrap = false;
  bool isPrivate = false;  // CKA_PRIVATE
  CK_CERTIFICATE_TYPE certType = CK_UNAVAILABLE_INFORMATION;
  KeyValues key;      // key objects: their public attributes
  Bytes certificate;  // certificates: CKA_VALUE
};

// True for a failed read that speaks of one object rather than of the token,
// its session or the machine: such an object is left out and the token's
// other objects are still listed.
bool OddObject(CK_RV rv);

// Reads the objects of one session, keeping its first buffers from one
// object to the next. Not shared between threads.
class ObjectReader {
 public:
  // `fn` and `session` stay the caller's and must outlive the reader.
  ObjectReader(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session);
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  // Reads `obj.handle` into `obj`: in one call, two more only for values
  // longer than their first buffers. CKR_OK, or the failing result
  // (CKR_OBJECT_HANDLE_INVALID when the object vanished; CKR_GENERAL_ERROR
  // when the module claims a length beyond a buffer in a call it says
  // filled them). A private or secret key's CKA_VALUE is never kept.
  CK_RV Read(RawObject& obj);

  // True once an object had to be read attribute by attribute, the module
  // having refused or half-answered the whole template.
  bool perAttribute() const { return perAttribute_; }

 private:
  CK_FUNCTION_LIST* fn_;
  CK_SESSION_HANDLE session_;
  Attributes values_;  // the one-call template, its buffers kept from object to object
  bool perAttribute_ = false;
};

}  // namespace ordavik::crypt::detail
