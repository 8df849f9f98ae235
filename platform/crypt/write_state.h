// SPDX-License-Identifier: Apache-2.0
// One certificate write (CryptSetKeyParam(KP_CERTIFICATE)) as its phases
// fill it in, and the token steps they share: store.cpp runs the phases,
// settle.cpp the last look and the settle with other writers. The protocol,
// and why it ends, is in docs/write-settle.md.
// Nothing outside platform/crypt/store.cpp, settle.cpp, login.cpp and
// authority.cpp includes this header.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "platform/crypt/certificate.h"
#include "platform/crypt/der.h"
#include "platform/crypt/diagnostics.h"
#include "platform/crypt/failure.h"
#include "platform/crypt/handles.h"
#include "platform/crypt/session.h"

namespace ordavik::crypt::detail {

// The token side of one write: the pair's module and slot, the write's own
// read-write session, and whether the write logged in. Not copyable; logs
// out on destruction when this write logged in.
struct WriteSession {
  CK_FUNCTION_LIST* fn = nullptr;  // the pair's module (not owned)
  CK_SLOT_ID slot = 0;             // the pair's token's slot
  Session readWrite;               // opened by the write's first phase
  bool triedLogin = false;         // a write asks for the PIN at most once
  bool loggedIn = false;           // by this write, which therefore logs out again

  WriteSession() = default;
  WriteSession(const WriteSession&) = delete;
  WriteSession& operator=(const WriteSession&) = delete;
  ~WriteSession();

  // The read-write session's handle (0 before it is open).
  CK_SESSION_HANDLE handle() const { return readWrite.handle(); }
};

// A certificate object of the pair as a search found it.
struct Found {
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  Bytes value;
  bool isPrivate = false;
};

// True when an object of `list` has `handle`, whatever its bytes.
inline bool HasHandle(const std::vector<Found>& list, CK_OBJECT_HANDLE handle) {
  return std::any_of(list.begin(), list.end(),
                     [handle](const Found& f) { return f.handle == handle; });
}

// What one write of `cert` on the pair `key` knows: what it was given (the
// references, which outlive it), its session, and what its phases found and
// made.
struct WriteState {
  WriteState(KeyObject& k, const CertificateParts& c, Verdict& v) : key(k), cert(c), verdict(v) {}

  KeyObject& key;
  const CertificateParts& cert;
  Verdict& verdict;
  WriteSession session;
  Bytes label;    // CKA_LABEL the new certificate object carries
  Bytes pairKey;  // the pair's SubjectPublicKeyInfo, as read in this write's session
  // The pair as this write's session found it (ReadPairAfresh): its key
  // objects and certificate objects, read by CKA_ID, never through a handle
  // of the snapshot, whose token may since have been swapped for another.
  TokenIndex fresh;
  KeyPair* freshPair = nullptr;  // in `fresh`
  // The pair's certificates this write replaces: those there before it
  // created its own, and private ones it sees only after a login.
  std::vector<Found> older;
  CK_OBJECT_HANDLE own = CK_INVALID_HANDLE;  // the new certificate's object
  bool created = false;                      // by this write, not found there
  bool searchedLoggedIn = false;             // the first search saw private objects
};

// ---- the write's calls, logged; its login (login.cpp) ----

// One line of the write's log: a PKCS#11 call, what it worked on and its
// answer. Callers pass handles, counts and lengths only, never bytes.
template <typename Details>
inline void LogCall(const char* call, Details details, CK_RV rv, const std::string& outcome = {}) {
  LogLazy(LogArea::Write, [&] {
    std::string line = std::string(call) + "(" + details() + ") -> " + CkrName(rv);
    if (!outcome.empty()) line += ", " + outcome;
    return line;
  });
}

inline std::string ObjectText(CK_OBJECT_HANDLE object) {
  return "object " + std::to_string(object);
}

// Logs the user in after the token refused an operation with `refusal` for
// want of it. CKR_OK, or the result to fail with: CKR_FUNCTION_CANCELED when
// there is no prompt or the user cancelled, CKR_PIN_LOCKED without trying a
// PIN on a locked token, `refusal` itself when it was CKR_SESSION_READ_ONLY
// from a token that needs no login (it is write-protected, and no PIN
// changes that), else the token's answer.
CK_RV LogIn(WriteSession& session, CK_RV refusal);

// Runs `op` (a token call that may need a login); when the answer says a
// login is missing, logs in, once per write, and runs it once more. Missing
// means CKR_USER_NOT_LOGGED_IN, or CKR_SESSION_READ_ONLY on the write's own
// read-write session from a token that says CKF_LOGIN_REQUIRED (TPM tokens
// answer so before a login): LogIn tells the latter from a write-protected
// token. An answer after the login stands, read-only included.
template <typename Op>
CK_RV WithLogin(WriteSession& session, Op op) {
  CK_RV rv = op();
  if ((rv == CKR_USER_NOT_LOGGED_IN || rv == CKR_SESSION_READ_ONLY) && !session.triedLogin) {
    session.triedLogin = true;
    if (const CK_RV login = LogIn(session, rv); login != CKR_OK) return login;
    rv = op();
  }
  return rv;
}

// The write's searches: the few certificates of one pair, read until an empty
// batch says there are no more (a short batch may not be the last), and a
// search whose start failed is still ended, since a search left open would
// block the session's next one.
inline constexpr FindRule kWriteSearch{64, FindRule::End::EmptyBatch,
                                       FindRule::AfterFailedInit::Final};

// ---- store.cpp ----

// Opens the write's read-write session on the token of `key`'s pair, once
// the token in its slot is the pair's (label and serial: another token
// there is not, whatever its object handles happen to point at) and not
// write-protected. Sets `session`'s module and slot. CKR_OK;
// CKR_CRYPTOKI_NOT_INITIALIZED, CKR_TOKEN_NOT_PRESENT,
// CKR_TOKEN_WRITE_PROTECTED, else the token's answer. Logs each call.
CK_RV OpenWriteSession(const KeyObject& key, WriteSession& session);

// Whether `object` is there, by the length of its CKA_CLASS: CKR_OK when it
// is, CKR_OBJECT_HANDLE_INVALID only when two reads in a row say it is gone
// (a module may answer so for an object that is still there), else the
// token's answer.
CK_RV ProbeObject(const WriteSession& session, CK_OBJECT_HANDLE object);

// True only when ProbeObject says the object is gone; any other answer
// leaves it standing, as far as anyone can tell.
bool Gone(const WriteSession& session, CK_OBJECT_HANDLE object);

// The pair's certificates now visible into `out`: the X.509 certificate
// objects with `id` whose subject public key is `key`, in find order, each
// read and checked here (a module's search may ignore its template).
// Objects that vanish while they are read are left out and counted in
// `*vanished` when given. CKR_OK, or the token's answer to the search or a
// read.
CK_RV FindPairCertificates(const WriteSession& session, const Bytes& id, const Bytes& key,
                           std::vector<Found>& out, int* vanished = nullptr);

// Destroys `object`, logging in once when the token asks. CKR_OK when it is
// gone afterwards, whoever removed it and whatever the token answered;
// otherwise the token's answer to C_DestroyObject. A module that answers
// CKR_OK without acting is caught by the write's last look, not here.
CK_RV Destroy(WriteSession& session, CK_OBJECT_HANDLE object);

// Creates the certificate object, logging in once when the token asks.
// CKR_OK with `w.own` set (also when the module made the object but answered
// with an error), else the token's answer.
CK_RV CreateCertificate(WriteState& w);

// Reads the new object `w.own` back: the token must hold exactly the
// certificate's bytes, as an X.509 certificate object with the pair's
// CKA_ID. CKR_OK when it does; kCkrVerdict with NotKept when the object holds
// something else or no value; CKR_OBJECT_HANDLE_INVALID when it is gone
// (another writer took it, or the token kept nothing: JudgeVanishedOwn tells
// which); else the token's answer.
CK_RV ReadBack(WriteState& w);

// ---- settle.cpp ----

// After the new object read back gone, before anything older went: Displaced
// when a search shows another writer's certificate of the pair (it took this
// one as its older and stands in its place), else NotKept (the token answered
// the create and kept nothing). Destroys nothing either way; the search's
// failure when it fails.
CK_RV JudgeVanishedOwn(WriteState& w);

// After a login the create asked for, the pair's private certificates show:
// adds them to `w.older`. False when the search fails or `w.own` is no
// longer listed (the last look judges that).
bool AddPrivateOlder(WriteState& w);

// The write's last look, after it destroyed all it meant to: CKR_OK
// ("stored") when `w.own` is on the token with none of `w.older` beside it,
// the index then updated to it; kCkrVerdict with KeptBesideOlder when an
// older one is still there, Displaced when the new one is gone but the pair
// has another of its own, NotKept from a repair's read-back; else
// the token's answer. Settles with other
// writers on the way: may destroy `w.own`, create it again and destroy
// other writers' certificates that sort before it.
CK_RV Conclude(WriteState& w);

}  // namespace ordavik::crypt::detail
