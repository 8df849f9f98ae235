// SPDX-License-Identifier: Apache-2.0
// StoreAuthorityCertificate: a CA's certificate that came with a pair's,
// stored beside it on its token, once, as a write stores the pair's own.
#include <memory>
#include <string>
#include <vector>

#include "platform/crypt/attributes.h"
#include "platform/crypt/certificate.h"
#include "platform/crypt/failure.h"
#include "platform/crypt/handles.h"
#include "platform/crypt/lock.h"
#include "platform/crypt/pair_details.h"
#include "platform/crypt/registry.h"
#include "platform/crypt/session.h"
#include "platform/crypt/write_state.h"
#include "platform/win32/codes.h"

namespace ordavik::crypt::detail {
namespace {

// Whether an X.509 certificate object with exactly `value` is on the token:
// each object a search by value lists is read and compared, whatever the
// search claimed.
CK_RV HasCertificateValued(const WriteSession& session, const Bytes& value, bool& found) {
  // Means something only with CKR_OK: after a failed search or read, false does not show that the
  // certificate is absent.
  found = false;
  Attributes query;
  // The value is held by reference, so it must stay unchanged until the search is over.
  query.Add(CKA_CLASS, CK_OBJECT_CLASS{CKO_CERTIFICATE}).Add(CKA_VALUE, value);
  std::vector<CK_OBJECT_HANDLE> handles;
  if (CK_RV rv = FindObjects(session.fn, session.handle(), query.data(), query.count(),
                             kWriteSearch, handles);
      rv != CKR_OK) {
    return rv;
  }
  for (const CK_OBJECT_HANDLE handle : handles) {
    Bytes stored;
    const CK_RV rv = ReadAttribute(session.fn, session.handle(), handle, CKA_VALUE, stored);
    // The object went away between the search and this read, so it cannot be the match and the
    // others are still tried.
    if (rv == CKR_OBJECT_HANDLE_INVALID) continue;
    if (rv != CKR_OK) return rv;
    if (stored == value) {
      found = true;
      return CKR_OK;
    }
  }
  return CKR_OK;
}

// Creates the certificate as a public token object, then reads it back. CKR_OK means the token
// returned the same bytes; the verdict is set to NotKept when it did not keep them.
CK_RV CreateAuthority(WriteSession& session, const CertificateParts& cert, Verdict& verdict) {
  // A named local, because the template points at its bytes until C_CreateObject has run and Add
  // refuses temporaries.
  const Bytes label = CertificateLabel({}, cert.subject);
  Attributes object;
  // No CKA_ID is given: that attribute ties a certificate to a key pair, and this one belongs to
  // the issuer.
  object.Add(CKA_CLASS, CK_OBJECT_CLASS{CKO_CERTIFICATE})
      .Add(CKA_CERTIFICATE_TYPE, CK_CERTIFICATE_TYPE{CKC_X_509})
      .Add(CKA_TOKEN, CK_BBOOL{CK_TRUE})
      .Add(CKA_PRIVATE, CK_BBOOL{CK_FALSE})
      .Add(CKA_CERTIFICATE_CATEGORY, CK_ULONG{2})  // authority
      .Add(CKA_LABEL, label)
      .Add(CKA_SUBJECT, cert.subject)
      .Add(CKA_ISSUER, cert.issuer)
      .Add(CKA_SERIAL_NUMBER, cert.serialDer)
      .Add(CKA_VALUE, cert.encoded);
  CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
  const CK_RV rv = WithLogin(session, [&] {
    const CK_RV answer =
        session.fn->C_CreateObject(session.handle(), object.data(), object.count(), &created);
    // Logs the size and not the content; the handle is described only on CKR_OK, since otherwise
    // none was set.
    LogCall(
        "C_CreateObject",
        [&] {
          return "slot " + std::to_string(session.slot) + ", authority certificate, " +
                 std::to_string(cert.encoded.size()) + " bytes";
        },
        answer, answer == CKR_OK ? ObjectText(created) : std::string());
    return answer;
  });
  if (rv != CKR_OK) return rv;
  // As a pair's certificate: a CKR_OK proves nothing until the bytes are read.
  Bytes back;
  const CK_RV read = ReadAttribute(session.fn, session.handle(), created, CKA_VALUE, back);
  // A handle that is already invalid and bytes that differ both mean the token did not keep the
  // object. Any other read error is returned as it is.
  if (read == CKR_OBJECT_HANDLE_INVALID || (read == CKR_OK && back != cert.encoded)) {
    return Judge(verdict, Verdict::NotKept);
  }
  return read;
}

}  // namespace
}  // namespace ordavik::crypt::detail

namespace ordavik::crypt {

BOOL StoreAuthorityCertificate(HCRYPTKEY key, const std::vector<std::uint8_t>& der, bool& added) {
  // Held until return, so no other call that takes this lock can store the same certificate
  // between the search and the creation.
  auto lock = detail::LockCryptLayer();
  added = false;
  const std::shared_ptr<detail::KeyObject> object = detail::ShareKey(key);
  if (object == nullptr) return FALSE;
  detail::Verdict verdict = detail::Verdict::None;
  detail::CertificateParts cert;
  // Decoding comes before any session is opened, so bytes that are no certificate never reach the
  // token.
  if (CK_RV rv = detail::DecodeCertificate(der.data(), der.size(), cert, verdict); rv != CKR_OK) {
    return detail::FailWith(rv, verdict);
  }
  if (!object->module->missingForWriting.empty()) {
    return detail::Fail(ORDAVIK_E_MODULE_CANNOT_WRITE);
  }
  // Declared after the lock and the key object, so it is destroyed before both.
  detail::WriteSession session;
  CK_RV rv = detail::OpenWriteSession(*object, session);
  bool found = false;
  if (rv == CKR_OK) rv = detail::HasCertificateValued(session, cert.encoded, found);
  if (rv == CKR_OK && !found) {
    rv = detail::CreateAuthority(session, cert, verdict);
    // True only once the new object was read back. A certificate already on the token gives TRUE
    // with added false, so storing it again creates no second object.
    added = rv == CKR_OK;
  }
  return rv == CKR_OK ? TRUE : detail::FailWith(rv, verdict);
}

}  // namespace ordavik::crypt
