// CryptSetKeyParam(KP_CERTIFICATE): stores a certificate on a key pair's token
// with a safe replace, logging in on demand; and the PIN prompt hook.
//
// A write runs in four phases: check the token and the pair; find the pair's
// older certificates; create the new one and read it back; remove the older
// ones and, when anything says another writer may have acted, look once more
// and settle with it. On a slow token every call is a round trip, so the
// write asks nothing its guarantees do not need: one session, one search
// before the create, one read back, the destroys, and the last look only
// where another writer could have changed the outcome. Other writers
// (other copies of the program, other processes) may act between any two
// calls, and a module may answer wrongly; what holds whatever happens:
//  - a pair that had a certificate of its own still has one;
//  - "stored" means the new certificate was on the token at the write's last
//    look, with none of the older ones beside it;
//  - nothing this write did not make or see as the pair's own is destroyed.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypt/certificate.h"
#include "platform/crypt/diagnostics.h"
#include "platform/crypt/failure.h"
#include "platform/crypt/handles.h"
#include "platform/crypt/index.h"
#include "platform/crypt/lock.h"
#include "platform/crypt/pin_prompt.h"
#include "platform/crypt/public_key.h"
#include "platform/crypt/session.h"
#include "platform/crypt/text.h"
#include "platform/win32/codes.h"

namespace ordavik::crypt::detail {
namespace {

PinPrompt& InstalledPrompt() {
  static PinPrompt prompt;
  return prompt;
}

// One line of the write's log: a PKCS#11 call, what it worked on and its
// answer. Callers pass handles, counts and lengths only, never bytes.
template <typename Details>
void LogCall(const char* call, Details details, CK_RV rv, const std::string& outcome = {}) {
  LogLazy(LogArea::Write, [&] {
    std::string line = std::string(call) + "(" + details() + ") -> " + CkrName(rv);
    if (!outcome.empty()) line += ", " + outcome;
    return line;
  });
}

std::string ObjectText(CK_OBJECT_HANDLE object) { return "object " + std::to_string(object); }

// Everything one write works with.
struct Write {
  CK_FUNCTION_LIST* fn = nullptr;
  CK_SLOT_ID slot = 0;
  Session session;
  bool triedLogin = false;  // a write asks for the PIN at most once
  bool loggedIn = false;    // by this write, which therefore logs out again

  Write() = default;
  Write(const Write&) = delete;
  Write& operator=(const Write&) = delete;
  ~Write() {
    if (!loggedIn) return;
    const CK_RV rv = fn->C_Logout(session.handle());
    LogCall(
        "C_Logout", [&] { return "session " + std::to_string(session.handle()); }, rv);
  }
};

// Logs the user in after the token refused an operation with `refusal` for
// want of it. CKR_OK, or the result to fail with: CKR_FUNCTION_CANCELED when
// there is no prompt or the user cancelled, CKR_PIN_LOCKED without trying a
// PIN on a locked token, `refusal` itself when it was CKR_SESSION_READ_ONLY
// from a token that needs no login (it is write-protected, and no PIN
// changes that), else the token's answer.
CK_RV LogIn(Write& w, CK_RV refusal) {
  CK_TOKEN_INFO info{};
  if (CK_RV rv = w.fn->C_GetTokenInfo(w.slot, &info); rv != CKR_OK) return rv;
  if (refusal == CKR_SESSION_READ_ONLY && (info.flags & CKF_LOGIN_REQUIRED) == 0) return refusal;
  if (info.flags & CKF_USER_PIN_LOCKED) return CKR_PIN_LOCKED;
  CK_RV rv;
  if (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
    rv = w.fn->C_Login(w.session.handle(), CKU_USER, nullptr, 0);
  } else {
    const PinPrompt prompt = InstalledPrompt();
    if (!prompt) return CKR_FUNCTION_CANCELED;
    PinRequest request;
    request.tokenLabel = TrimPadded(info.label, sizeof info.label);
    request.countLow = (info.flags & CKF_USER_PIN_COUNT_LOW) != 0;
    request.finalTry = (info.flags & CKF_USER_PIN_FINAL_TRY) != 0;
    request.minPinLength = info.ulMinPinLen;
    std::optional<std::string> pin = prompt(request);
    if (!pin) return CKR_FUNCTION_CANCELED;
    rv = w.fn->C_Login(w.session.handle(), CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin->data()),
                       static_cast<CK_ULONG>(pin->size()));
    OPENSSL_cleanse(pin->data(), pin->size());
    pin.reset();
  }
  if (rv == CKR_OK) w.loggedIn = true;
  return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

// Runs `op` (a token call that may need a login); when the answer says a
// login is missing, logs in, once per write, and runs it once more. Missing
// means CKR_USER_NOT_LOGGED_IN, or CKR_SESSION_READ_ONLY on the write's own
// read-write session from a token that says CKF_LOGIN_REQUIRED (TPM tokens
// answer so before a login): LogIn tells the latter from a write-protected
// token. An answer after the login stands, read-only included.
template <typename Op>
CK_RV WithLogin(Write& w, Op op) {
  CK_RV rv = op();
  if ((rv == CKR_USER_NOT_LOGGED_IN || rv == CKR_SESSION_READ_ONLY) && !w.triedLogin) {
    w.triedLogin = true;
    if (const CK_RV login = LogIn(w, rv); login != CKR_OK) return login;
    rv = op();
  }
  return rv;
}

// A certificate object of the pair as a search found it.
struct Found {
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  Bytes value;
  bool isPrivate = false;
};

bool Contains(const std::vector<Found>& list, CK_OBJECT_HANDLE handle) {
  return std::any_of(list.begin(), list.end(),
                     [handle](const Found& f) { return f.handle == handle; });
}

// The same object with the same bytes: a module that hands a destroyed
// object's handle to a new one does not make the new one the old.
bool Holds(const std::vector<Found>& list, const Found& object) {
  return std::any_of(list.begin(), list.end(), [&object](const Found& f) {
    return f.handle == object.handle && f.value == object.value;
  });
}

// Reads of the write. A module may answer CKR_OBJECT_HANDLE_INVALID for an
// object that is still there, and a write that believed it would destroy
// what it should keep: such an answer is only taken after a second read
// gives it too.
CK_RV ReadObjectSize(const Write& w, CK_OBJECT_HANDLE object) {
  CK_RV rv = CKR_OBJECT_HANDLE_INVALID;
  for (int attempt = 0; attempt < 2 && rv == CKR_OBJECT_HANDLE_INVALID; ++attempt) {
    CK_ULONG size = 0;
    rv = ReadAttributeSize(w.fn, w.session.handle(), object, CKA_CLASS, size);
    LogCall(
        "C_GetAttributeValue", [&] { return ObjectText(object) + ", CKA_CLASS length"; }, rv);
  }
  return rv;
}

// True only when the token says, twice, that the object no longer exists;
// any other answer leaves it standing, as far as anyone can tell.
bool Gone(const Write& w, CK_OBJECT_HANDLE object) {
  return ReadObjectSize(w, object) == CKR_OBJECT_HANDLE_INVALID;
}

bool Present(const Write& w, CK_OBJECT_HANDLE object) {
  return ReadObjectSize(w, object) == CKR_OK;
}

// The write's searches: the few certificates of one pair, read until an empty
// batch says there are no more (a short batch may not be the last), and a
// search whose start failed is still ended, since a search left open would
// block the session's next one.
constexpr FindRule kWriteSearch{64, FindRule::End::EmptyBatch, true};

// A value buffer that holds any real certificate at the first read; a larger
// value is asked for again at its own length.
constexpr CK_ULONG kValueGuess = 8192;

// What one read of an object says about it: whether it is an X.509
// certificate object with `id` (class, certificate type and CKA_ID as the
// object itself gives them, not as a search claimed), its value and whether
// it is private.
struct Candidate {
  bool certificateWithId = false;
  Bytes value;
  bool isPrivate = false;
};

// True when a fixed-size attribute came back whole and equal to `expected`.
template <typename T>
bool Equals(const CK_ATTRIBUTE& a, T expected) {
  T got{};
  if (a.ulValueLen != sizeof got) return false;
  std::memcpy(&got, a.pValue, sizeof got);
  return got == expected;
}

// Reads class, certificate type, CKA_ID, CKA_PRIVATE and CKA_VALUE of
// `object` in one call (two more only for a value above kValueGuess or
// `valueHint`). CKR_OK with `out` filled; a module that answers a length
// beyond the buffer it was given is faulty: CKR_GENERAL_ERROR; any other
// result as the module gave it (CKR_OBJECT_HANDLE_INVALID when it is gone).
CK_RV ReadCandidateOnce(const Write& w, CK_OBJECT_HANDLE object, const Bytes& id,
                        CK_ULONG valueHint, Candidate& out) {
  out = Candidate{};
  CK_OBJECT_CLASS cls = 0;
  CK_CERTIFICATE_TYPE type = 0;
  CK_BBOOL isPrivate = CK_FALSE;
  Bytes idBuffer(id.size() + 1);  // one more: a longer CKA_ID shows as longer
  Bytes value(std::max(kValueGuess, valueHint));
  CK_ATTRIBUTE attrs[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
      {CKA_ID, idBuffer.data(), static_cast<CK_ULONG>(idBuffer.size())},
      {CKA_PRIVATE, &isPrivate, sizeof isPrivate},
      {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())},
  };
  const CK_ULONG sizes[] = {sizeof cls, sizeof type, static_cast<CK_ULONG>(idBuffer.size()),
                            sizeof isPrivate, static_cast<CK_ULONG>(value.size())};
  const CK_RV rv = w.fn->C_GetAttributeValue(w.session.handle(), object, attrs, 5);
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE &&
      rv != CKR_BUFFER_TOO_SMALL) {
    return rv;
  }
  for (std::size_t i = 0; i < std::size(attrs); ++i) {
    if (attrs[i].ulValueLen != CK_UNAVAILABLE_INFORMATION && attrs[i].ulValueLen > sizes[i]) {
      return CKR_GENERAL_ERROR;
    }
  }
  const CK_ATTRIBUTE& idAttr = attrs[2];
  out.certificateWithId = Equals(attrs[0], CK_OBJECT_CLASS{CKO_CERTIFICATE}) &&
                          Equals(attrs[1], CK_CERTIFICATE_TYPE{CKC_X_509}) &&
                          idAttr.ulValueLen == id.size() &&
                          std::equal(id.begin(), id.end(), idBuffer.begin());
  out.isPrivate = Equals(attrs[3], CK_BBOOL{CK_TRUE});
  if (!out.certificateWithId) return CKR_OK;
  const CK_ATTRIBUTE& valueAttr = attrs[4];
  if (valueAttr.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
    value.resize(valueAttr.ulValueLen);
    out.value = std::move(value);
    return CKR_OK;
  }
  // No value in the buffer: too long for it, or none to give.
  if (rv != CKR_BUFFER_TOO_SMALL) return CKR_OK;
  const CK_RV again = ReadAttribute(w.fn, w.session.handle(), object, CKA_VALUE, out.value);
  if (again == CKR_ATTRIBUTE_TYPE_INVALID || again == CKR_ATTRIBUTE_SENSITIVE) return CKR_OK;
  return again;
}

// ReadCandidateOnce, with CKR_OBJECT_HANDLE_INVALID only taken when a second
// read gives it too (see above).
CK_RV ReadCandidate(const Write& w, CK_OBJECT_HANDLE object, const Bytes& id, CK_ULONG valueHint,
                    Candidate& out) {
  CK_RV rv = CKR_OBJECT_HANDLE_INVALID;
  for (int attempt = 0; attempt < 2 && rv == CKR_OBJECT_HANDLE_INVALID; ++attempt) {
    rv = ReadCandidateOnce(w, object, id, valueHint, out);
    LogCall(
        "C_GetAttributeValue",
        [&] { return ObjectText(object) + ", class, type, CKA_ID, CKA_PRIVATE, CKA_VALUE"; }, rv,
        rv != CKR_OK             ? std::string()
        : !out.certificateWithId ? std::string("not a certificate with the pair's CKA_ID")
                                 : std::to_string(out.value.size()) + " bytes");
  }
  return rv;
}

// The pair's certificates now visible: the X.509 certificate objects with
// `id` whose subject public key is `key`, in find order. Every object the
// search lists is read and checked here, since a module's search may ignore
// part of its template or all of it: what fails the check is not the pair's,
// whatever the search claimed. Objects that vanish while they are read are
// left out, and counted in `*vanished` when given.
CK_RV FindPairCertificates(const Write& w, const Bytes& id, const Bytes& key,
                           std::vector<Found>& out, int* vanished = nullptr) {
  out.clear();
  int lost = 0;
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_ATTRIBUTE query[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
      {CKA_ID, const_cast<std::uint8_t*>(id.data()), static_cast<CK_ULONG>(id.size())},
  };
  std::vector<CK_OBJECT_HANDLE> handles;
  CK_RV rv = FindObjects(w.fn, w.session.handle(), query, 3, kWriteSearch, handles);
  LogCall(
      "C_FindObjects",
      [&] { return "certificates, CKA_ID of " + std::to_string(id.size()) + " bytes"; }, rv,
      std::to_string(handles.size()) + " objects");
  if (rv != CKR_OK) return rv;

  for (const CK_OBJECT_HANDLE handle : handles) {
    // A search that lists one object twice does not make it two.
    if (Contains(out, handle)) continue;
    Candidate c;
    rv = ReadCandidate(w, handle, id, 0, c);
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

// Destroys `object`. CKR_OK when it is gone afterwards, whoever removed it
// and whatever the token answered; otherwise the token's answer to
// C_DestroyObject. A module that answers CKR_OK without acting is caught by
// the write's final look, not here.
CK_RV Destroy(Write& w, CK_OBJECT_HANDLE object) {
  const CK_RV rv = WithLogin(w, [&] {
    const CK_RV answer = w.fn->C_DestroyObject(w.session.handle(), object);
    LogCall(
        "C_DestroyObject", [&] { return ObjectText(object); }, answer);
    return answer;
  });
  if (rv == CKR_OK || rv == CKR_OBJECT_HANDLE_INVALID) return CKR_OK;
  // A module may do the work and still answer with an error.
  return Gone(w, object) ? CKR_OK : rv;
}

// Makes the index agree with the token: `pair` and the same pair in the
// provider's latest snapshot now carry exactly `certificates`.
void UpdateIndex(KeyObject& key, const std::vector<CertObject>& certificates) {
  key.pair->certificates = certificates;
  const std::shared_ptr<Snapshot>& latest = key.module->latest;
  if (!latest || latest == key.snapshot) return;
  for (const auto& token : latest->tokens) {
    if (token->slot != key.pair->token->slot || token->serial != key.pair->token->serial) continue;
    for (const auto& pair : token->pairs) {
      if (pair->hasId && pair->id == key.pair->id) pair->certificates = certificates;
    }
  }
}

// One write of `cert` on the pair `key`, as its phases fill it in.
struct Job {
  Job(KeyObject& k, const CertificateParts& c, Verdict& v) : key(k), cert(c), verdict(v) {}

  KeyObject& key;
  const CertificateParts& cert;
  Verdict& verdict;
  Write w;
  Bytes label;    // CKA_LABEL the new certificate object carries
  Bytes pairKey;  // the pair's SubjectPublicKeyInfo
  // The pair's certificates this write replaces: those there before it
  // created its own, and private ones it sees only after a login.
  std::vector<Found> older;
  CK_OBJECT_HANDLE own = CK_INVALID_HANDLE;  // the new certificate's object
  bool created = false;                      // by this write, not found there
  bool searchedLoggedIn = false;             // the first search saw private objects
};

// Repair rounds a write may need (see Conclude); each other writer destroys
// at most one of this write's objects, so this covers seven at once.
constexpr int kRepairRounds = 8;

// Creates the certificate object. CKR_OK with `j.own` set, else the token's
// answer.
CK_RV CreateObject(Job& j) {
  const KeyPair& pair = *j.key.pair;
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  auto attr = [](CK_ATTRIBUTE_TYPE t, const Bytes& b) {
    return CK_ATTRIBUTE{t, const_cast<std::uint8_t*>(b.data()), static_cast<CK_ULONG>(b.size())};
  };
  CK_ATTRIBUTE object[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &no, sizeof no},
      attr(CKA_ID, pair.id),
      attr(CKA_LABEL, j.label),
      attr(CKA_SUBJECT, j.cert.subject),
      attr(CKA_ISSUER, j.cert.issuer),
      attr(CKA_SERIAL_NUMBER, j.cert.serialDer),
      attr(CKA_VALUE, j.cert.encoded),
  };
  constexpr CK_ULONG kCount = sizeof object / sizeof object[0];
  const CK_SESSION_HANDLE s = j.w.session.handle();
  j.own = CK_INVALID_HANDLE;
  CK_RV rv = WithLogin(j.w, [&] {
    const CK_RV answer = j.w.fn->C_CreateObject(s, object, kCount, &j.own);
    LogCall(
        "C_CreateObject",
        [&] {
          return "slot " + std::to_string(j.w.slot) + ", certificate of " +
                 std::to_string(j.cert.encoded.size()) + " bytes";
        },
        answer, answer == CKR_OK ? ObjectText(j.own) : std::string());
    return answer;
  });
  if (rv == CKR_OK) return CKR_OK;
  // A module may create the object and still answer with an error: a public
  // object with exactly these bytes that was not there before is this
  // write's.
  j.own = CK_INVALID_HANDLE;
  std::vector<Found> now;
  if (FindPairCertificates(j.w, pair.id, j.pairKey, now) == CKR_OK) {
    for (const Found& f : now) {
      if (!f.isPrivate && f.value == j.cert.encoded && !Contains(j.older, f.handle)) {
        j.own = f.handle;
        return CKR_OK;
      }
    }
  }
  return rv;
}

// The outcome when the write cannot go on with `failure` after creating its
// object: the object goes again, but only while every older certificate is
// verifiably still there, so that no pair is left without the certificate it
// had. Gives `failure` back when the token is as it was; Displaced when
// another writer already took the new object; KeptBesideOlder when it had to
// stay beside older ones; `failure` with the new object kept when it is the
// pair's only sure certificate.
CK_RV Abandon(Job& j, CK_RV failure) {
  if (!j.created) return failure;
  const bool olderThere = std::all_of(j.older.begin(), j.older.end(),
                                      [&](const Found& o) { return Present(j.w, o.handle); });
  if (olderThere) {
    return Destroy(j.w, j.own) == CKR_OK ? failure : Judge(j.verdict, Verdict::KeptBesideOlder);
  }
  if (Gone(j.w, j.own)) return Judge(j.verdict, Verdict::Displaced);
  const bool anyOlder = std::any_of(j.older.begin(), j.older.end(),
                                    [&](const Found& o) { return !Gone(j.w, o.handle); });
  return anyOlder ? Judge(j.verdict, Verdict::KeptBesideOlder) : failure;
}

// Reads the new object back: the token must hold exactly these bytes, as an
// X.509 certificate object with the pair's CKA_ID, before anything older
// goes. CKR_OK when it does; kCkrVerdict with ReadBackDiffers when the handle
// the module gave holds something else (whatever that object is, it is not
// this write's, so it stays), or holds no value at all;
// CKR_OBJECT_HANDLE_INVALID when the object is gone already (another writer
// took it); else the token's answer.
CK_RV ReadBack(Job& j) {
  Candidate back;
  const CK_RV rv =
      ReadCandidate(j.w, j.own, j.key.pair->id, static_cast<CK_ULONG>(j.cert.encoded.size()), back);
  if (rv != CKR_OK) return rv;
  if (!back.certificateWithId || back.value != j.cert.encoded) {
    return Judge(j.verdict, Verdict::ReadBackDiffers);
  }
  return CKR_OK;
}

// ---- the phases ----

// Phase 1: the pair's token is still in its slot and writable, the pair is
// still there and the certificate is for its key. Opens the write's one
// session and chooses the label the new object carries (the pair's as the
// snapshot read it, else one made from the certificate's subject).
CK_RV CheckTokenAndPair(Job& j) {
  KeyPair& pair = *j.key.pair;
  if (!pair.hasId || pair.id.empty()) return Judge(j.verdict, Verdict::PairTakesNoCertificate);
  Write& w = j.w;
  w.fn = j.key.module->fn;
  w.slot = pair.token->slot;
  if (w.fn == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;

  CK_TOKEN_INFO info{};
  CK_RV rv = w.fn->C_GetTokenInfo(w.slot, &info);
  LogCall(
      "C_GetTokenInfo", [&] { return "slot " + std::to_string(w.slot); }, rv);
  if (rv != CKR_OK) return rv;
  // Another token in the same slot is not the pair's token, whatever its
  // object handles happen to point at.
  if (TrimPadded(info.serialNumber, sizeof info.serialNumber) != pair.token->serial ||
      TrimPadded(info.label, sizeof info.label) != pair.token->label) {
    return CKR_TOKEN_NOT_PRESENT;
  }
  if (info.flags & CKF_WRITE_PROTECTED) return CKR_TOKEN_WRITE_PROTECTED;
  rv = w.session.Open(w.fn, w.slot, true);
  LogCall(
      "C_OpenSession", [&] { return "slot " + std::to_string(w.slot) + ", read-write"; }, rv);
  if (rv != CKR_OK) return rv;

  // The label is the pair's as the snapshot read it; reading the pair's key
  // below proves the pair is still on the token.
  j.label = CertificateLabel(Bytes(pair.label.begin(), pair.label.end()), j.cert.subject);

  // Only a certificate for the pair's own key is the pair's; whatever else
  // shares its CKA_ID (a CA certificate, one for a replaced key) stays.
  rv = ReadPairKey(w.fn, w.session.handle(), pair, j.pairKey, j.verdict);
  if (rv == kCkrVerdict && j.verdict == Verdict::PairGone) {
    // Gone only when a second look says so too.
    j.verdict = Verdict::None;
    rv = ReadPairKey(w.fn, w.session.handle(), pair, j.pairKey, j.verdict);
  }
  LogCall(
      "C_GetAttributeValue", [] { return std::string("the pair's key objects"); }, rv);
  if (rv != CKR_OK) return rv;
  if (!SamePublicKey(j.cert.publicKeyInfo, j.pairKey)) {
    return Judge(j.verdict, Verdict::CertificateOfOtherKey);
  }
  return CKR_OK;
}

// Phase 2: the pair's certificates before this write; the same certificate
// already among them is kept as the new one.
CK_RV FindOlder(Job& j) {
  j.searchedLoggedIn = j.w.loggedIn;
  if (CK_RV rv = FindPairCertificates(j.w, j.key.pair->id, j.pairKey, j.older); rv != CKR_OK) {
    return rv;
  }
  const auto same = std::find_if(j.older.begin(), j.older.end(),
                                 [&](const Found& f) { return f.value == j.cert.encoded; });
  if (same != j.older.end()) {
    j.own = same->handle;
    j.older.erase(same);
  }
  return CKR_OK;
}

// Phase 3: the new object, made and read back. CKR_OK when it holds the
// certificate, or when another writer already took it (the last look judges
// that); otherwise the write's result.
CK_RV CreateAndReadBack(Job& j) {
  if (j.own != CK_INVALID_HANDLE) return CKR_OK;
  if (CK_RV rv = CreateObject(j); rv != CKR_OK) return rv;
  j.created = true;
  const CK_RV rv = ReadBack(j);
  if (rv == CKR_OK || rv == CKR_OBJECT_HANDLE_INVALID) return CKR_OK;
  if (rv == kCkrVerdict) return rv;  // not this write's object: left as it is
  return Abandon(j, rv);
}

// Writers that repaired at the same time settle on one certificate without
// talking to each other: the one with the greater bytes stays, so this write
// destroys the `rivals` that sort before its own, and its own when one sorts
// after it. Every writer orders the same way, so none destroys the greatest
// certificate it sees.
void SettleWithRivals(Job& j, const std::vector<Found>& rivals) {
  bool yield = false;
  for (const Found& r : rivals) {
    if (std::lexicographical_compare(r.value.begin(), r.value.end(), j.cert.encoded.begin(),
                                     j.cert.encoded.end())) {
      Destroy(j.w, r.handle);
    } else if (r.value != j.cert.encoded) {
      yield = true;
    }
  }
  if (yield) Destroy(j.w, j.own);
}

// The certificates in `now` that other writers made: neither this write's
// own nor one it replaces. This program makes public objects only, so a
// private one is nobody's rival.
std::vector<Found> RivalsIn(const Job& j, std::vector<Found>& now) {
  std::vector<Found> rivals;
  for (Found& f : now) {
    if (f.handle == j.own || f.isPrivate || Holds(j.older, f)) continue;
    rivals.push_back(std::move(f));
  }
  return rivals;
}

// After a repair: a writer that repaired at the same time, or one whose
// certificate this write's earlier searches did not list (a module may show
// another process's objects late), may have left its own beside this one;
// they settle by their bytes. Nothing is destroyed as older here: the pair
// was seen with none, so whatever is there now was made since.
void SettleAfterRepair(Job& j) {
  std::vector<Found> now;
  if (FindPairCertificates(j.w, j.key.pair->id, j.pairKey, now) != CKR_OK) return;
  if (!Contains(now, j.own)) return;
  SettleWithRivals(j, RivalsIn(j, now));
}

// The outcome when the final search failed with `failure`: judged by reading
// the objects this write knows, without repairing anything.
CK_RV ConcludeByHandles(Job& j, CK_RV failure) {
  const CK_RV own = ReadObjectSize(j.w, j.own);
  if (own == CKR_OBJECT_HANDLE_INVALID) return Judge(j.verdict, Verdict::Displaced);
  if (own != CKR_OK) return failure;
  const bool olderLeft = std::any_of(j.older.begin(), j.older.end(),
                                     [&](const Found& o) { return !Gone(j.w, o.handle); });
  if (olderLeft) return Judge(j.verdict, Verdict::KeptBesideOlder);
  UpdateIndex(j.key, {{j.own, static_cast<CK_ULONG>(j.cert.encoded.size())}});
  return CKR_OK;
}

// The outcome, judged from what the token holds after this write destroyed
// all it meant to: stored when the new certificate is there and no older one
// is; KeptBesideOlder when an older one is still there (a destroy that failed,
// or answered CKR_OK without acting); Displaced when the new certificate is
// gone but the pair has another of its own.
//
// A certificate another writer made beside this one, seen at this first look,
// may be that writer's answer already: a module may show it an object of
// another process late (SoftHSM2 takes a change another process made as its
// own when it writes itself, and lists the other's object only after a
// later change), so that writer may have said "stored" from a look that could
// not list this write's certificate. This write looked last, so it yields:
// its own goes, and the other writer's answer stays true. Two writers that
// both yield leave the pair with none, which the next round repairs.
//
// Only a write that yielded repairs: a new certificate another writer took
// as older (its search came after the create) was replaced by that writer's
// own, which this write may not be shown, and a repair then would put a
// second one beside it. When the pair is seen with none after this write
// yielded, as a search that lost none of the objects it listed shows, the
// certificate is created again, destroying nothing as older, since there is
// nothing left to replace; a repair then settles with rivals by their bytes,
// the greater staying. A repair's settle never destroys the greatest
// certificate it sees, and every writer orders alike, so a pair seen with
// none again was emptied by another writer's yield or settle, at most one of
// this write's objects per writer; kRepairRounds bounds that.
CK_RV Conclude(Job& j) {
  const Bytes& id = j.key.pair->id;
  bool settled = false;  // rivals met once are not yielded to again
  bool yielded = false;  // this write destroyed its own certificate
  for (int round = 0;; ++round) {
    std::vector<Found> now;
    int vanished = 0;
    if (CK_RV rv = FindPairCertificates(j.w, id, j.pairKey, now, &vanished); rv != CKR_OK) {
      return ConcludeByHandles(j, rv);
    }
    if (Contains(now, j.own)) {
      const bool olderLeft = std::any_of(j.older.begin(), j.older.end(),
                                         [&](const Found& o) { return Holds(now, o); });
      if (olderLeft) return Judge(j.verdict, Verdict::KeptBesideOlder);
      if (!settled && !RivalsIn(j, now).empty()) {
        settled = true;
        LogLazy(LogArea::Write, [] { return std::string("another writer's certificate: yield"); });
        Destroy(j.w, j.own);
        yielded = true;
        continue;
      }
      UpdateIndex(j.key, {{j.own, static_cast<CK_ULONG>(j.cert.encoded.size())}});
      return CKR_OK;
    }
    if (!now.empty() || !yielded || round == kRepairRounds) {
      return Judge(j.verdict, Verdict::Displaced);
    }
    // A search lists the objects there when it starts; one that went while
    // it was read may have been replaced meanwhile, so only a search that
    // lost nothing says the pair has none.
    if (vanished > 0) continue;
    LogLazy(LogArea::Write, [] { return std::string("the pair has no certificate left: repair"); });
    if (CK_RV rv = CreateObject(j); rv != CKR_OK) return rv;
    j.created = true;
    settled = true;
    CK_RV rv = ReadBack(j);
    if (rv != CKR_OK && rv != CKR_OBJECT_HANDLE_INVALID) return rv;
    if (rv == CKR_OK) SettleAfterRepair(j);
  }
}

// After a login the create asked for, the pair's private certificates show:
// they are older ones too. False when the search fails or this write's own
// object is no longer listed (the last look judges that).
bool FindPrivateOlder(Job& j) {
  std::vector<Found> now;
  if (FindPairCertificates(j.w, j.key.pair->id, j.pairKey, now) != CKR_OK) return false;
  for (Found& f : now) {
    if (f.isPrivate && f.handle != j.own && !Contains(j.older, f.handle)) {
      j.older.push_back(std::move(f));
    }
  }
  return Contains(now, j.own);
}

// Phase 4: the older certificates go, and Conclude's last look judges the
// outcome. The look is taken even for a pair's first certificate, though it
// costs a search (a pass over every object on some tokens): the dialog lists
// only pairs without one, so two writers meet there most, and without it
// both would say "stored" over two certificates of the pair's key.
CK_RV RemoveOlderAndSettle(Job& j) {
  if (j.w.loggedIn && !j.searchedLoggedIn) {
    if (!FindPrivateOlder(j)) return Conclude(j);
  }
  bool removedAny = false;
  for (const Found& o : j.older) {
    const CK_RV failure = Destroy(j.w, o.handle);
    if (failure == CKR_OK) {
      removedAny = true;
      continue;
    }
    // Nothing older gone yet: the token can still be left as it was.
    // Otherwise the new certificate stays, as the pair's only sure one.
    if (!removedAny) return Abandon(j, failure);
    break;
  }
  return Conclude(j);
}

// The safe replace of the pair's certificates by `cert`. CKR_OK when the new
// certificate is on the token and none of the older ones is; otherwise the
// token's answer or a verdict (failure.h), KeptBesideOlder, Displaced and
// ReadBackDiffers among them.
CK_RV Store(KeyObject& key, const CertificateParts& cert, Verdict& verdict) {
  Job job(key, cert, verdict);
  CK_RV rv = CheckTokenAndPair(job);
  if (rv == CKR_OK) rv = FindOlder(job);
  if (rv == CKR_OK) rv = CreateAndReadBack(job);
  if (rv == CKR_OK) rv = RemoveOlderAndSettle(job);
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

namespace ordavik::crypt {

void SetPinPrompt(PinPrompt prompt) {
  auto lock = detail::LockCryptLayer();
  detail::InstalledPrompt() = std::move(prompt);
}

}  // namespace ordavik::crypt
