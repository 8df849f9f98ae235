// SPDX-License-Identifier: Apache-2.0
// CryptSetKeyParam(KP_CERTIFICATE): stores a certificate on a key pair's token
// with a safe replace, logging in on demand (login.cpp).
//
// A write runs in four phases: check the token and the pair; find the pair's
// older certificates; create the new one and read it back; remove the older
// ones and take a last look, settling with any other writer it shows
// (settle.cpp). On a slow token every call is a round trip, so the write asks
// nothing its guarantees do not need: one session, one search before the
// create, one read back, the destroys and the last look. Other writers
// (other copies of the program, other processes) may act between any two
// calls, and a module may answer wrongly; what holds whatever happens:
//  - a pair that had a certificate of its own still has one;
//  - "stored" means the new certificate was on the token at the write's last
//    look, with none of the older ones beside it;
//  - nothing this write did not make or see as the pair's own is destroyed.
// The protocol, a table of what each writer sees and does, and why it ends:
// docs/write-settle.md.

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypt/attributes.h"
#include "platform/crypt/certificate.h"
#include "platform/crypt/diagnostics.h"
#include "platform/crypt/failure.h"
#include "platform/crypt/handles.h"
#include "platform/crypt/index.h"
#include "platform/crypt/lock.h"
#include "platform/crypt/public_key.h"
#include "platform/crypt/registry.h"
#include "platform/crypt/session.h"
#include "platform/crypt/text.h"
#include "platform/crypt/write_state.h"
#include "platform/win32/codes.h"

namespace ordavik::crypt::detail {
namespace {

// The searches for the pair's key objects: as the listing searches, a short
// batch the last (the listing's own view of a pair rests on that rule too).
// The certificates the write replaces come from kWriteSearch's search just
// before the create.
constexpr FindRule kPairSearch{64, FindRule::End::ShortBatch, FindRule::AfterFailedInit::Final};

// A value buffer that holds any real certificate at the first read; a larger
// value is asked for again at its own length.
constexpr CK_ULONG kValueGuess = 8192;

// What one read of an object says about it: whether it is an X.509
// certificate object with `id` (class, certificate type and CKA_ID as the
// object itself gives them, not as a search claimed), its value and whether
// it is private.
struct CheckedCertificate {
  bool certificateWithId = false;
  Bytes value;
  bool isPrivate = false;
};

// Reads class, certificate type, CKA_ID, CKA_PRIVATE and CKA_VALUE of
// `object` in one call (two more only for a value above kValueGuess or
// `valueHint`). CKR_OK with `out` filled; a module that answers a length
// beyond the buffer it was given is faulty: CKR_GENERAL_ERROR; any other
// result as the module gave it (CKR_OBJECT_HANDLE_INVALID when it is gone).
CK_RV ReadCheckedCertificateOnce(const WriteSession& session, CK_OBJECT_HANDLE object,
                                 const Bytes& id, CK_ULONG valueHint, CheckedCertificate& out) {
  out = CheckedCertificate{};
  Attributes read;
  read.Want<CK_OBJECT_CLASS>(CKA_CLASS)
      .Want<CK_CERTIFICATE_TYPE>(CKA_CERTIFICATE_TYPE)
      .Want(CKA_ID, static_cast<CK_ULONG>(id.size() + 1))  // one more: a longer CKA_ID shows
      .Want<CK_BBOOL>(CKA_PRIVATE)
      .Want(CKA_VALUE, std::max(kValueGuess, valueHint));
  const CK_RV rv =
      session.fn->C_GetAttributeValue(session.handle(), object, read.data(), read.count());
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE &&
      rv != CKR_BUFFER_TOO_SMALL) {
    return rv;
  }
  if (read.AnyOverlong()) return CKR_GENERAL_ERROR;
  out.certificateWithId = read.Number<CK_OBJECT_CLASS>(CKA_CLASS) == CKO_CERTIFICATE &&
                          read.Number<CK_CERTIFICATE_TYPE>(CKA_CERTIFICATE_TYPE) == CKC_X_509 &&
                          read.Value(CKA_ID) == id;
  out.isPrivate = read.Flag(CKA_PRIVATE);
  if (!out.certificateWithId) return CKR_OK;
  if (read.Given(CKA_VALUE)) {
    out.value = *read.Value(CKA_VALUE);
    return CKR_OK;
  }
  // No value in the buffer: too long for it, or none to give.
  if (rv != CKR_BUFFER_TOO_SMALL) return CKR_OK;
  const CK_RV again = ReadAttribute(session.fn, session.handle(), object, CKA_VALUE, out.value);
  if (again == CKR_ATTRIBUTE_TYPE_INVALID || again == CKR_ATTRIBUTE_SENSITIVE) return CKR_OK;
  return again;
}

// ReadCheckedCertificateOnce, with CKR_OBJECT_HANDLE_INVALID taken only when
// a second read gives it too: a write that believed a module's
// CKR_OBJECT_HANDLE_INVALID for an object still there would destroy what it
// should keep. Every read of the write takes that answer so.
CK_RV ReadCheckedCertificate(const WriteSession& session, CK_OBJECT_HANDLE object, const Bytes& id,
                             CK_ULONG valueHint, CheckedCertificate& out) {
  CK_RV rv = CKR_OBJECT_HANDLE_INVALID;
  for (int attempt = 0; attempt < 2 && rv == CKR_OBJECT_HANDLE_INVALID; ++attempt) {
    rv = ReadCheckedCertificateOnce(session, object, id, valueHint, out);
    LogCall(
        "C_GetAttributeValue",
        [&] { return ObjectText(object) + ", class, type, CKA_ID, CKA_PRIVATE, CKA_VALUE"; }, rv,
        rv != CKR_OK             ? std::string()
        : !out.certificateWithId ? std::string("not a certificate with the pair's CKA_ID")
                                 : std::to_string(out.value.size()) + " bytes");
  }
  return rv;
}

}  // namespace

CK_RV OpenWriteSession(const KeyObject& key, WriteSession& session) {
  const KeyPair& pair = *key.pair;
  session.fn = key.module->fn;
  session.slot = pair.token->slot;
  if (session.fn == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_TOKEN_INFO info{};
  CK_RV rv = session.fn->C_GetTokenInfo(session.slot, &info);
  LogCall(
      "C_GetTokenInfo", [&] { return "slot " + std::to_string(session.slot); }, rv);
  if (rv != CKR_OK) return rv;
  if (TrimPadded(info.serialNumber, sizeof info.serialNumber) != pair.token->serial ||
      TrimPadded(info.label, sizeof info.label) != pair.token->label) {
    return CKR_TOKEN_NOT_PRESENT;
  }
  if (info.flags & CKF_WRITE_PROTECTED) return CKR_TOKEN_WRITE_PROTECTED;
  rv = session.readWrite.Open(session.fn, session.slot, Session::Access::ReadWrite);
  LogCall(
      "C_OpenSession", [&] { return "slot " + std::to_string(session.slot) + ", read-write"; }, rv);
  return rv;
}

CK_RV ProbeObject(const WriteSession& session, CK_OBJECT_HANDLE object) {
  CK_RV rv = CKR_OBJECT_HANDLE_INVALID;
  for (int attempt = 0; attempt < 2 && rv == CKR_OBJECT_HANDLE_INVALID; ++attempt) {
    CK_ULONG size = 0;
    rv = ReadAttributeSize(session.fn, session.handle(), object, CKA_CLASS, size);
    LogCall(
        "C_GetAttributeValue", [&] { return ObjectText(object) + ", CKA_CLASS length"; }, rv);
  }
  return rv;
}

bool Gone(const WriteSession& session, CK_OBJECT_HANDLE object) {
  return ProbeObject(session, object) == CKR_OBJECT_HANDLE_INVALID;
}

// What fails the check of an object the search listed is not the pair's,
// whatever the search claimed.
CK_RV FindPairCertificates(const WriteSession& session, const Bytes& id, const Bytes& key,
                           std::vector<Found>& out, int* vanished) {
  out.clear();
  int lost = 0;
  Attributes query;
  query.Add(CKA_CLASS, CK_OBJECT_CLASS{CKO_CERTIFICATE})
      .Add(CKA_CERTIFICATE_TYPE, CK_CERTIFICATE_TYPE{CKC_X_509})
      .Add(CKA_ID, id);
  std::vector<CK_OBJECT_HANDLE> handles;
  CK_RV rv =
      FindObjects(session.fn, session.handle(), query.data(), query.count(), kWriteSearch, handles);
  LogCall(
      "C_FindObjects",
      [&] { return "certificates, CKA_ID of " + std::to_string(id.size()) + " bytes"; }, rv,
      std::to_string(handles.size()) + " objects");
  if (rv != CKR_OK) return rv;

  for (const CK_OBJECT_HANDLE handle : handles) {
    // A search that lists one object twice does not make it two.
    if (HasHandle(out, handle)) continue;
    CheckedCertificate c;
    rv = ReadCheckedCertificate(session, handle, id, 0, c);
    if (rv == CKR_OBJECT_HANDLE_INVALID) {
      ++lost;
      continue;
    }
    if (rv != CKR_OK) return rv;
    if (!c.certificateWithId || !CertificateOfKey(c.value, key)) continue;
    out.push_back({handle, std::move(c.value), c.isPrivate});
  }
  if (vanished != nullptr) *vanished = lost;
  return CKR_OK;
}

CK_RV Destroy(WriteSession& session, CK_OBJECT_HANDLE object) {
  const CK_RV rv = WithLogin(session, [&] {
    const CK_RV answer = session.fn->C_DestroyObject(session.handle(), object);
    LogCall(
        "C_DestroyObject", [&] { return ObjectText(object); }, answer);
    return answer;
  });
  if (rv == CKR_OK || rv == CKR_OBJECT_HANDLE_INVALID) return CKR_OK;
  // A module may do the work and still answer with an error.
  return Gone(session, object) ? CKR_OK : rv;
}

CK_RV CreateCertificate(WriteState& w) {
  const KeyPair& pair = *w.key.pair;
  Attributes object;
  object.Add(CKA_CLASS, CK_OBJECT_CLASS{CKO_CERTIFICATE})
      .Add(CKA_CERTIFICATE_TYPE, CK_CERTIFICATE_TYPE{CKC_X_509})
      .Add(CKA_TOKEN, CK_BBOOL{CK_TRUE})
      .Add(CKA_PRIVATE, CK_BBOOL{CK_FALSE})
      .Add(CKA_ID, pair.id)
      .Add(CKA_LABEL, w.label)
      .Add(CKA_SUBJECT, w.cert.subject)
      .Add(CKA_ISSUER, w.cert.issuer)
      .Add(CKA_SERIAL_NUMBER, w.cert.serialDer)
      .Add(CKA_VALUE, w.cert.encoded);
  const CK_SESSION_HANDLE s = w.session.handle();
  w.own = CK_INVALID_HANDLE;
  CK_RV rv = WithLogin(w.session, [&] {
    const CK_RV answer = w.session.fn->C_CreateObject(s, object.data(), object.count(), &w.own);
    LogCall(
        "C_CreateObject",
        [&] {
          return "slot " + std::to_string(w.session.slot) + ", certificate, " +
                 std::to_string(w.cert.encoded.size()) + " bytes";
        },
        answer, answer == CKR_OK ? ObjectText(w.own) : std::string());
    return answer;
  });
  if (rv == CKR_OK) return CKR_OK;
  // A module may create the object and still answer with an error: a public
  // object with exactly these bytes that was not there before is this
  // write's.
  w.own = CK_INVALID_HANDLE;
  std::vector<Found> now;
  if (FindPairCertificates(w.session, pair.id, w.pairKey, now) == CKR_OK) {
    for (const Found& f : now) {
      if (!f.isPrivate && f.value == w.cert.encoded && !HasHandle(w.older, f.handle)) {
        w.own = f.handle;
        return CKR_OK;
      }
    }
  }
  return rv;
}

// Before anything older goes. Whatever object a handle that holds something
// else names, it is not this write's, so it stays.
CK_RV ReadBack(WriteState& w) {
  CheckedCertificate back;
  const CK_RV rv = ReadCheckedCertificate(w.session, w.own, w.key.pair->id,
                                          static_cast<CK_ULONG>(w.cert.encoded.size()), back);
  if (rv != CKR_OK) return rv;
  if (!back.certificateWithId || back.value != w.cert.encoded) {
    return Judge(w.verdict, Verdict::NotKept);
  }
  return CKR_OK;
}

namespace {

bool Present(const WriteSession& session, CK_OBJECT_HANDLE object) {
  return ProbeObject(session, object) == CKR_OK;
}

// The outcome when the write cannot go on with `failure` after creating its
// object: the object goes again, but only while every older certificate is
// verifiably still there, so that no pair is left without the certificate it
// had. Gives `failure` back when the token is as it was; Displaced when
// another writer already took the new object; KeptBesideOlder when it had to
// stay beside older ones; `failure` with the new object kept when it is the
// pair's only sure certificate.
CK_RV Abandon(WriteState& w, CK_RV failure) {
  if (!w.created) return failure;
  const bool olderThere = std::all_of(w.older.begin(), w.older.end(),
                                      [&](const Found& o) { return Present(w.session, o.handle); });
  if (olderThere) {
    return Destroy(w.session, w.own) == CKR_OK ? failure
                                               : Judge(w.verdict, Verdict::KeptBesideOlder);
  }
  if (Gone(w.session, w.own)) return Judge(w.verdict, Verdict::Displaced);
  const bool anyOlder = std::any_of(w.older.begin(), w.older.end(),
                                    [&](const Found& o) { return !Gone(w.session, o.handle); });
  return anyOlder ? Judge(w.verdict, Verdict::KeptBesideOlder) : failure;
}

// The pair, found afresh in the write's session by its CKA_ID, into
// `w.freshPair` with its key in `w.pairKey`. The snapshot's handles prove
// nothing here: the token in the slot may have been swapped for one with the
// same label and serial, whose module answers those handles with other
// objects. CKR_OK; PairGone when two searches find no key object with the
// pair's CKA_ID, or one whose class or label is no longer the pair's (it
// belongs to another container now); the verdicts of KnownPairKey; else the
// token's answer.
CK_RV ReadPairInSession(WriteState& w) {
  const KeyPair& pair = *w.key.pair;
  // A private key the listing could not see is not searched for: before a
  // login the write's session cannot see it either, and should the token
  // show one now, the pair's public key objects still settle its key (ones
  // that disagree are refused as ambiguous).
  const PairClasses classes = pair.privateKey != CK_INVALID_HANDLE
                                  ? PairClasses::PublicAndPrivateKeys
                                  : PairClasses::PublicKeys;
  CK_RV rv = CKR_OK;
  for (int look = 0; look < 2 && w.freshPair == nullptr; ++look) {
    rv = ReadPairAfresh(w.session.fn, w.session.handle(), pair.id, kPairSearch, classes, w.fresh,
                        w.freshPair);
    LogCall(
        "C_FindObjects",
        [&] {
          return "key objects with the pair's CKA_ID of " + std::to_string(pair.id.size()) +
                 " bytes";
        },
        rv,
        rv == CKR_OK ? (w.freshPair != nullptr ? "the pair's key objects read" : "no key object")
                     : std::string());
    if (rv != CKR_OK) return rv;
  }
  const KeyPair* fresh = w.freshPair;
  if (fresh == nullptr || fresh->keySpec != pair.keySpec || fresh->label != pair.label) {
    return Judge(w.verdict, Verdict::PairGone);
  }
  // The usual case is settled without OpenSSL's decoding: a lone public key
  // object whose bytes are the certificate's key is the pair's key. Only a
  // certificate for the pair's own key is the pair's; whatever else shares
  // its CKA_ID (a CA certificate, one for a replaced key) stays.
  if (fresh->privateKey == CK_INVALID_HANDLE && fresh->publicValues.size() == 1) {
    Bytes stored = PublicKeyInfoOf(fresh->publicValues.front(), fresh->keyType,
                                   KeySource::AnyAttribute, KeyForm::AsStored);
    if (!stored.empty() && stored == w.cert.publicKeyInfo) {
      w.pairKey = std::move(stored);
      return CKR_OK;
    }
  }
  return KnownPairKey(*fresh, w.pairKey, w.verdict);
}

// ---- the phases ----

// Phase 1: the pair's token is still in its slot and writable, the pair is
// still there and the certificate is for its key. Opens the write's one
// session and chooses the label the new object carries (the pair's as the
// snapshot read it, else one made from the certificate's subject).
CK_RV CheckTokenAndPair(WriteState& w) {
  KeyPair& pair = *w.key.pair;
  if (!pair.hasId || pair.id.empty()) return Judge(w.verdict, Verdict::PairTakesNoCertificate);
  if (!w.key.module->missingForWriting.empty()) {
    return Judge(w.verdict, Verdict::ModuleCannotWrite);
  }
  CK_RV rv = OpenWriteSession(w.key, w.session);
  if (rv != CKR_OK) return rv;

  // The label is the pair's as the snapshot read it; the read of the pair
  // below proves the pair is still on the token under that label.
  w.label = CertificateLabel(Bytes(pair.label.begin(), pair.label.end()), w.cert.subject);
  if (rv = ReadPairInSession(w); rv != CKR_OK) return rv;
  // The same bytes are the same key; only another encoding needs OpenSSL.
  if (w.pairKey != w.cert.publicKeyInfo && !SamePublicKey(w.cert.publicKeyInfo, w.pairKey)) {
    return Judge(w.verdict, Verdict::CertificateOfOtherKey);
  }
  return CKR_OK;
}

// Phase 2: the pair's certificates before this write; the same certificate
// already among them is kept as the new one. Searched for again rather than
// taken from phase 1's read: another writer's create in between would
// otherwise go unseen, and the shorter the time from this search to the
// create, the fewer writers meet unseen (two copies of the program started
// at once on one pair, the soak: docs/write-settle.md).
CK_RV FindOlder(WriteState& w) {
  w.searchedLoggedIn = w.session.loggedIn;
  if (CK_RV rv = FindPairCertificates(w.session, w.key.pair->id, w.pairKey, w.older);
      rv != CKR_OK) {
    return rv;
  }
  const auto same = std::find_if(w.older.begin(), w.older.end(),
                                 [&](const Found& f) { return f.value == w.cert.encoded; });
  if (same != w.older.end()) {
    w.own = same->handle;
    w.older.erase(same);
  }
  return CKR_OK;
}

// Phase 3: the new object, made and read back. CKR_OK when it holds the
// certificate, or when another writer already took it (the last look judges
// that); otherwise the write's result.
CK_RV CreateAndReadBack(WriteState& w) {
  if (w.own != CK_INVALID_HANDLE) return CKR_OK;
  if (CK_RV rv = CreateCertificate(w); rv != CKR_OK) return rv;
  w.created = true;
  const CK_RV rv = ReadBack(w);
  if (rv == CKR_OK) return CKR_OK;
  // A module's CKR_OK for the create proves nothing (a full token can answer
  // so and keep nothing): with the new object gone, nothing older may go.
  if (rv == CKR_OBJECT_HANDLE_INVALID) return JudgeVanishedOwn(w);
  if (rv == kCkrVerdict) return rv;  // not this write's object: left as it is
  return Abandon(w, rv);
}

// Phase 4: the older certificates go, and Conclude's last look judges the
// outcome. The look is taken even for a pair's first certificate, though it
// costs a search (a pass over every object on some tokens): the dialog lists
// only pairs without one, so two writers meet there most, and without it
// both would say "stored" over two certificates of the pair's key.
CK_RV RemoveOlderAndSettle(WriteState& w) {
  if (w.session.loggedIn && !w.searchedLoggedIn) {
    if (!AddPrivateOlder(w)) return Conclude(w);
  }
  bool removedAny = false;
  for (const Found& o : w.older) {
    const CK_RV failure = Destroy(w.session, o.handle);
    if (failure == CKR_OK) {
      removedAny = true;
      continue;
    }
    // Nothing older gone yet: the token can still be left as it was.
    // Otherwise the new certificate stays, as the pair's only sure one.
    if (!removedAny) return Abandon(w, failure);
    break;
  }
  return Conclude(w);
}

// The safe replace of the pair's certificates by `cert`. CKR_OK when the new
// certificate is on the token and none of the older ones is; otherwise the
// token's answer or a verdict (failure.h), KeptBesideOlder, Displaced and
// NotKept among them.
CK_RV Store(KeyObject& key, const CertificateParts& cert, Verdict& verdict) {
  WriteState write(key, cert, verdict);
  CK_RV rv = CheckTokenAndPair(write);
  if (rv == CKR_OK) rv = FindOlder(write);
  if (rv == CKR_OK) rv = CreateAndReadBack(write);
  if (rv == CKR_OK) rv = RemoveOlderAndSettle(write);
  LogLazy(LogArea::Write, [&] {
    if (rv == CKR_OK) return std::string("write: stored");
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX",
                  static_cast<unsigned long>(CodeFromResult(rv, verdict)));
    return "write: not stored, " +
           (rv == kCkrVerdict ? std::string("the layer's judgement") : CkrName(rv)) + ", code " +
           code;
  });
  return rv;
}

}  // namespace
}  // namespace ordavik::crypt::detail
using namespace ordavik::crypt::detail;

BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags) {
  auto lock = LockCryptLayer();
  // Held for the whole write: the PIN prompt runs a nested event loop, and the
  // key's handle may be destroyed in it.
  const std::shared_ptr<KeyObject> object = ShareKey(key);
  if (object == nullptr) return FALSE;
  if (param != KP_CERTIFICATE) return Fail(NTE_BAD_TYPE);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The certificate carries its own length; read no further than its header
  // before that length is known and sane.
  Verdict verdict = Verdict::None;
  std::size_t total = 0;
  CK_RV rv = AnnouncedDerLength(data, ordavik::win32::kMaxCertificateBytes, total, verdict);
  if (rv != CKR_OK) return FailWith(rv, verdict);
  CertificateParts cert;
  if (rv = DecodeCertificate(data, total, cert, verdict); rv != CKR_OK) {
    return FailWith(rv, verdict);
  }
  if (rv = Store(*object, cert, verdict); rv != CKR_OK) return FailWith(rv, verdict);
  return TRUE;
}
