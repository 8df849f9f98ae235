// SPDX-License-Identifier: Apache-2.0
// The listing's read of one object. One call per object is what keeps a
// listing of a large token fast; the rest is for modules that answer a
// template of many attributes in their own way.
#include "platform/crypt/object_read.h"

#include <algorithm>
#include <vector>

#include "platform/crypt/session.h"

namespace ordavik::crypt::detail {

bool OddObject(CK_RV rv) {
  switch (rv) {
    case CKR_HOST_MEMORY:
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_FUNCTION_CANCELED:
      return false;
    default:
      return true;
  }
}

namespace {

// The attributes the listing reads of every object, in one template, with
// the bytes its first buffer gives each (a real value fits; a longer one is
// asked for again on its own). Numbers and flags have their own sizes.
struct EntryShape {
  CK_ATTRIBUTE_TYPE type;
  CK_ULONG firstBytes;
};
constexpr EntryShape kShape[] = {
    {CKA_CLASS, sizeof(CK_OBJECT_CLASS)},
    {CKA_ID, 64},
    {CKA_LABEL, 256},
    {CKA_KEY_TYPE, sizeof(CK_KEY_TYPE)},
    {CKA_DECRYPT, sizeof(CK_BBOOL)},
    {CKA_UNWRAP, sizeof(CK_BBOOL)},
    {CKA_DERIVE, sizeof(CK_BBOOL)},
    {CKA_ENCRYPT, sizeof(CK_BBOOL)},
    {CKA_WRAP, sizeof(CK_BBOOL)},
    {CKA_CERTIFICATE_TYPE, sizeof(CK_CERTIFICATE_TYPE)},
    {CKA_PRIVATE, sizeof(CK_BBOOL)},
    {CKA_VALUE, 8192},  // a certificate, a GOST public point
    {CKA_PUBLIC_KEY_INFO, 2048},
    {CKA_MODULUS, 1024},  // RSA up to 8192 bits
    {CKA_PUBLIC_EXPONENT, 16},
    {CKA_EC_PARAMS, 512},
    {CKA_EC_POINT, 256},
    {CKA_GOSTR3410_PARAMS, 64},
    {CKA_GOSTR3411_PARAMS, 64},
};
// CKA_CLASS comes first: the attribute-by-attribute read asks for CKA_VALUE
// only once the class says it is no secret.
static_assert(kShape[0].type == CKA_CLASS);

CK_OBJECT_CLASS ClassOf(const Attributes& values) {
  return values.Number<CK_OBJECT_CLASS>(CKA_CLASS).value_or(CK_UNAVAILABLE_INFORMATION);
}

// A private or secret key's CKA_VALUE is its secret: only a certificate's
// and a public key's are read and kept.
bool ValueMayBeKept(const Attributes& values) {
  const CK_OBJECT_CLASS cls = ClassOf(values);
  return cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY;
}

// Whether an object of class `cls` and key type `type` must have
// `attribute`: one of its class, or of its key type as the type's row says,
// that no conforming module leaves out. Such an attribute that came back
// without a value may only have been too long for its first buffer, as the
// call's single result cannot tell.
bool Required(CK_OBJECT_CLASS cls, CK_KEY_TYPE type, CK_ATTRIBUTE_TYPE attribute) {
  const bool key = cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
  if (attribute == CKA_ID || attribute == CKA_LABEL) return key || cls == CKO_CERTIFICATE;
  if (attribute == CKA_VALUE && cls == CKO_CERTIFICATE) return true;
  const KeyTypeRow* row = key ? KeyTypeRowOf(type) : nullptr;
  if (row == nullptr) return false;
  const auto carried = cls == CKO_PUBLIC_KEY ? row->onPublicKey : row->onPrivateKey;
  return std::find(carried.begin(), carried.end(), attribute) != carried.end();
}

// The object's attributes one by one, into `values` (every earlier answer
// dropped), for a module that does not answer the whole template as PKCS#11
// asks (fails it as a whole, or says CKR_OK for an attribute it did not
// fill). CKR_OK, or the failing read's result.
CK_RV ReadEachAttribute(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        Attributes& values) {
  for (const EntryShape& e : kShape) {
    values.Wipe(e.type);
    if (e.type == CKA_VALUE && !ValueMayBeKept(values)) continue;
    Bytes value;
    const CK_RV rv = ReadAttribute(fn, session, object, e.type, value);
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE) continue;
    if (rv != CKR_OK) return rv;
    values.Set(e.type, std::move(value));
  }
  return CKR_OK;
}

// After a first read that answered `first` (CKR_BUFFER_TOO_SMALL,
// CKR_ATTRIBUTE_SENSITIVE or CKR_ATTRIBUTE_TYPE_INVALID), asks again for the
// values it may have left out for their length: after CKR_BUFFER_TOO_SMALL
// every missing one that is not a number or a flag, else the missing ones the
// object must have (Expected). Their lengths in one call, their values in one
// more, kept in `values`. CKR_OK, or the failing result.
CK_RV ReadLongerValues(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                       CK_RV first, Attributes& values) {
  const CK_OBJECT_CLASS cls = ClassOf(values);
  const auto type = values.Number<CK_KEY_TYPE>(CKA_KEY_TYPE).value_or(CK_UNAVAILABLE_INFORMATION);
  const bool valueMayBeKept = ValueMayBeKept(values);
  std::vector<CK_ATTRIBUTE_TYPE> again;
  for (const EntryShape& e : kShape) {
    if (values.Given(e.type)) continue;
    if (first == CKR_BUFFER_TOO_SMALL ? e.firstBytes <= sizeof(CK_ULONG)
                                      : !Required(cls, type, e.type)) {
      continue;
    }
    if (e.type == CKA_VALUE && !valueMayBeKept) continue;
    again.push_back(e.type);
  }
  if (again.empty()) return CKR_OK;
  Attributes longer;
  const CK_RV longerRv = ReadAttributes(fn, session, object, again, longer);
  if (longerRv != CKR_OK) return longerRv;
  for (const CK_ATTRIBUTE_TYPE attribute : again) {
    // An empty answer here is an attribute the object does not give.
    if (longer.Given(attribute)) values.Set(attribute, longer.ValueOrEmpty(attribute));
  }
  return CKR_OK;
}

// Reads every attribute the listing uses of one object in one call, into
// `values` (the reader's template, rearmed here). Values longer than their
// first buffers, and only those, are asked for again: their lengths in one
// call, their values in one more. CKR_OK, or the failing result
// (CKR_OBJECT_HANDLE_INVALID when the object vanished; CKR_GENERAL_ERROR
// when the module claims a length beyond a buffer). `*perAttribute` is set
// when the module had to be read attribute by attribute.
CK_RV ReadAllAttributes(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        Attributes& values, bool* perAttribute) {
  values.Rearm();
  const CK_RV rv = fn->C_GetAttributeValue(session, object, values.data(), values.count());
  const bool usual = rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE ||
                     rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL;
  bool unfilled = false;  // CKR_OK with an attribute left without a value
  for (const EntryShape& e : kShape) {
    if (!usual) break;  // the lengths are the module's own then
    if (values.Length(e.type) == CK_UNAVAILABLE_INFORMATION) {
      unfilled = unfilled || rv == CKR_OK;
    } else if (values.Overlong(e.type) && rv == CKR_OK) {
      // Some modules give the length a value needs rather than
      // CK_UNAVAILABLE_INFORMATION; the buffer holds none of it then, and the
      // value is asked for again (ReadLongerValues). A call that says it
      // filled every buffer cannot have.
      values.Wipe(CKA_VALUE);
      return CKR_GENERAL_ERROR;
    }
  }
  // The value of a private or secret key visible without a login, where the
  // token lets it be read at all: not kept, and not left in the buffer.
  if (values.Given(CKA_VALUE) && !ValueMayBeKept(values)) values.Wipe(CKA_VALUE);
  if (!usual || unfilled) {
    if (rv == CKR_OBJECT_HANDLE_INVALID || !OddObject(rv)) return rv;
    *perAttribute = true;
    return ReadEachAttribute(fn, session, object, values);
  }
  if (rv == CKR_OK) return CKR_OK;
  return ReadLongerValues(fn, session, object, rv, values);
}

}  // namespace

ObjectReader::ObjectReader(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session)
    : fn_(fn), session_(session) {
  for (const EntryShape& e : kShape) values_.Want(e.type, e.firstBytes);
}

CK_RV ObjectReader::Read(RawObject& obj) {
  const CK_RV rv = ReadAllAttributes(fn_, session_, obj.handle, values_, &perAttribute_);
  if (rv != CKR_OK) return rv;
  const Attributes& v = values_;
  obj.cls = ClassOf(v);
  obj.keyType = v.Number<CK_KEY_TYPE>(CKA_KEY_TYPE).value_or(CK_UNAVAILABLE_INFORMATION);
  obj.certType =
      v.Number<CK_CERTIFICATE_TYPE>(CKA_CERTIFICATE_TYPE).value_or(CK_UNAVAILABLE_INFORMATION);
  obj.decrypt = v.Flag(CKA_DECRYPT);
  obj.unwrap = v.Flag(CKA_UNWRAP);
  obj.derive = v.Flag(CKA_DERIVE);
  obj.encrypt = v.Flag(CKA_ENCRYPT);
  obj.wrap = v.Flag(CKA_WRAP);
  obj.isPrivate = v.Flag(CKA_PRIVATE);
  obj.id = v.ValueOrEmpty(CKA_ID);
  obj.hasId = !obj.id.empty();
  const Bytes label = v.ValueOrEmpty(CKA_LABEL);
  obj.label.assign(label.begin(), label.end());
  if (obj.cls == CKO_CERTIFICATE) {
    obj.certificate = v.ValueOrEmpty(CKA_VALUE);
  } else {
    obj.key.cls = obj.cls;
    obj.key.keyType = obj.keyType;
    obj.key.info = v.ValueOrEmpty(CKA_PUBLIC_KEY_INFO);
    obj.key.modulus = v.ValueOrEmpty(CKA_MODULUS);
    obj.key.exponent = v.ValueOrEmpty(CKA_PUBLIC_EXPONENT);
    obj.key.ecParams = v.ValueOrEmpty(CKA_EC_PARAMS);
    obj.key.ecPoint = v.ValueOrEmpty(CKA_EC_POINT);
    if (obj.cls == CKO_PUBLIC_KEY) obj.key.value = v.ValueOrEmpty(CKA_VALUE);
    obj.key.gost3410 = v.ValueOrEmpty(CKA_GOSTR3410_PARAMS);
    obj.key.gost3411 = v.ValueOrEmpty(CKA_GOSTR3411_PARAMS);
  }
  return CKR_OK;
}

}  // namespace ordavik::crypt::detail
