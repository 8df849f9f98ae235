// CryptSetKeyParam(KP_CERTIFICATE): stores a certificate on a key pair's token
// with a safe replace, logging in on demand; and the PIN prompt hook.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/crypt/certificate.h"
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
    if (loggedIn) fn->C_Logout(session.handle());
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

// The write's searches: the few certificates of one pair, read until an empty
// batch says there are no more (a short batch may not be the last), and a
// search whose start failed is still ended, since a search left open would
// block the session's next one.
constexpr FindRule kWriteSearch{64, FindRule::End::EmptyBatch, true};

// The pair's certificates now visible: the X.509 certificate objects with
// `id` whose subject public key is `key`, in find order. Objects that vanish
// while they are read are left out.
CK_RV FindPairCertificates(const Write& w, const Bytes& id, const Bytes& key,
                           std::vector<Found>& out) {
  out.clear();
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_ATTRIBUTE query[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
      {CKA_ID, const_cast<std::uint8_t*>(id.data()), static_cast<CK_ULONG>(id.size())},
  };
  const CK_SESSION_HANDLE s = w.session.handle();
  std::vector<CK_OBJECT_HANDLE> handles;
  CK_RV rv = FindObjects(w.fn, s, query, 3, kWriteSearch, handles);
  if (rv != CKR_OK) return rv;

  for (const CK_OBJECT_HANDLE handle : handles) {
    Found found;
    found.handle = handle;
    rv = ReadAttribute(w.fn, s, handle, CKA_VALUE, found.value);
    if (rv == CKR_OBJECT_HANDLE_INVALID) continue;
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE) continue;
    if (rv != CKR_OK) return rv;
    if (!CertificateOfKey(found.value, key)) continue;
    Bytes flag;
    rv = ReadAttribute(w.fn, s, handle, CKA_PRIVATE, flag);
    if (rv == CKR_OBJECT_HANDLE_INVALID) continue;
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE) {
      return rv;
    }
    found.isPrivate = flag.size() == sizeof(CK_BBOOL) && flag[0] == CK_TRUE;
    out.push_back(std::move(found));
  }
  return CKR_OK;
}

// True only when the token says the object no longer exists; any other
// answer leaves it standing, as far as anyone can tell.
bool Gone(const Write& w, CK_OBJECT_HANDLE object) {
  CK_ULONG size = 0;
  return ReadAttributeSize(w.fn, w.session.handle(), object, CKA_CLASS, size) ==
         CKR_OBJECT_HANDLE_INVALID;
}

bool Present(const Write& w, CK_OBJECT_HANDLE object) {
  CK_ULONG size = 0;
  return ReadAttributeSize(w.fn, w.session.handle(), object, CKA_CLASS, size) == CKR_OK;
}

// Destroys `object`. CKR_OK when it is gone afterwards, whoever removed it
// and whatever the token answered; otherwise the token's answer to
// C_DestroyObject.
CK_RV Destroy(Write& w, CK_OBJECT_HANDLE object) {
  const CK_RV rv = WithLogin(w, [&] { return w.fn->C_DestroyObject(w.session.handle(), object); });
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

// The write could not be finished with `failure` (and `verdict`): the new
// object `created` goes again, but only while every older certificate is
// verifiably still there, so that no pair is left without the certificate it
// had. Gives `failure` back when the token is as it was, or judges
// KeptBesideOlder when the new certificate had to stay beside the older ones.
CK_RV Abandon(Write& w, CK_OBJECT_HANDLE created, const std::vector<Found>& older, CK_RV failure,
              Verdict& verdict) {
  for (const Found& o : older) {
    if (!Present(w, o.handle)) return Judge(verdict, Verdict::KeptBesideOlder);
  }
  return Destroy(w, created) == CKR_OK ? failure : Judge(verdict, Verdict::KeptBesideOlder);
}

// The safe replace of the pair's certificates by `cert`. CKR_OK when only the
// new certificate remains; otherwise the token's answer or a verdict
// (failure.h), KeptBesideOlder and Displaced among them.
CK_RV Store(KeyObject& key, const CertificateParts& cert, Verdict& verdict) {
  KeyPair& pair = *key.pair;
  if (!pair.hasId || pair.id.empty()) return Judge(verdict, Verdict::PairTakesNoCertificate);
  Write w;
  w.fn = key.module->fn;
  w.slot = pair.token->slot;
  if (w.fn == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;

  CK_TOKEN_INFO info{};
  if (CK_RV rv = w.fn->C_GetTokenInfo(w.slot, &info); rv != CKR_OK) return rv;
  // Another token in the same slot is not the pair's token, whatever its
  // object handles happen to point at.
  if (TrimPadded(info.serialNumber, sizeof info.serialNumber) != pair.token->serial ||
      TrimPadded(info.label, sizeof info.label) != pair.token->label) {
    return CKR_TOKEN_NOT_PRESENT;
  }
  if (info.flags & CKF_WRITE_PROTECTED) return CKR_TOKEN_WRITE_PROTECTED;
  if (CK_RV rv = w.session.Open(w.fn, w.slot, true); rv != CKR_OK) return rv;
  const CK_SESSION_HANDLE s = w.session.handle();

  // The label comes from the key object itself, which also proves the pair
  // is still on the token.
  Bytes label;
  CK_RV rv = ReadAttribute(w.fn, s, pair.anchor(), CKA_LABEL, label);
  if (rv == CKR_OBJECT_HANDLE_INVALID) return Judge(verdict, Verdict::PairGone);
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE) {
    label.clear();
  } else if (rv != CKR_OK) {
    return rv;
  }
  label = CertificateLabel(label, cert.subject);

  // Only a certificate for the pair's own key is the pair's; whatever else
  // shares its CKA_ID (a CA certificate, one for a replaced key) stays.
  Bytes pairKey;
  if (rv = ReadPairKey(w.fn, s, pair, pairKey, verdict); rv != CKR_OK) return rv;
  if (!SamePublicKey(cert.publicKeyInfo, pairKey)) {
    return Judge(verdict, Verdict::CertificateOfOtherKey);
  }

  std::vector<Found> older;
  if (rv = FindPairCertificates(w, pair.id, pairKey, older); rv != CKR_OK) return rv;
  // The same certificate already there is kept as the new one.
  CK_OBJECT_HANDLE own = CK_INVALID_HANDLE;
  for (auto it = older.begin(); it != older.end(); ++it) {
    if (it->value == cert.encoded) {
      own = it->handle;
      older.erase(it);
      break;
    }
  }

  // Ends a write that cannot go on: an object this write made is taken back
  // (where that is safe); one that was there before is the pair's own.
  const bool created = own == CK_INVALID_HANDLE;
  const auto giveUp = [&](CK_RV failure) {
    return created ? Abandon(w, own, older, failure, verdict) : failure;
  };

  if (created) {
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
        attr(CKA_LABEL, label),
        attr(CKA_SUBJECT, cert.subject),
        attr(CKA_ISSUER, cert.issuer),
        attr(CKA_SERIAL_NUMBER, cert.serialDer),
        attr(CKA_VALUE, cert.encoded),
    };
    constexpr CK_ULONG kCount = sizeof object / sizeof object[0];
    rv = WithLogin(w, [&] { return w.fn->C_CreateObject(s, object, kCount, &own); });
    if (rv != CKR_OK) {
      // A module may create the object and still answer with an error: a
      // public object with exactly these bytes that was not there before is
      // this write's.
      own = CK_INVALID_HANDLE;
      std::vector<Found> now;
      if (FindPairCertificates(w, pair.id, pairKey, now) == CKR_OK) {
        for (const Found& f : now) {
          if (!f.isPrivate && f.value == cert.encoded && !Contains(older, f.handle)) {
            own = f.handle;
            break;
          }
        }
      }
      if (own == CK_INVALID_HANDLE) return rv;
    }
    // The token must hold exactly these bytes before anything older goes.
    Bytes readBack;
    rv = ReadAttribute(w.fn, s, own, CKA_VALUE, readBack);
    if (rv != CKR_OK) return giveUp(rv);
    if (readBack != cert.encoded) return giveUp(Judge(verdict, Verdict::ReadBackDiffers));
  }

  // Looked at again now that ours exists: after a login private certificate
  // objects of the pair are visible too, and another writer may have added
  // its own meanwhile.
  std::vector<Found> now;
  if (rv = FindPairCertificates(w, pair.id, pairKey, now); rv != CKR_OK) return giveUp(rv);
  // Another writer took it.
  if (!Contains(now, own)) return Judge(verdict, Verdict::Displaced);
  std::vector<Found> rivals;  // certificates other writers made after our search
  for (Found& f : now) {
    if (f.handle == own || Contains(older, f.handle)) continue;
    // This program makes public objects only, so a private one is older.
    if (f.isPrivate) {
      older.push_back(std::move(f));
    } else {
      rivals.push_back(std::move(f));
    }
  }

  bool removedAny = false;
  for (const Found& o : older) {
    const CK_RV failure = Destroy(w, o.handle);
    if (failure == CKR_OK) {
      removedAny = true;
      continue;
    }
    // Nothing older gone yet: the token can still be left as it was.
    // Otherwise the new certificate stays, as the pair's only sure one.
    return removedAny ? Judge(verdict, Verdict::KeptBesideOlder) : giveUp(failure);
  }

  // Writers that ran at the same time settle on one certificate without
  // talking to each other: the one with the greater bytes stays, so that
  // both never remove each other's and leave the pair with none.
  bool yield = false;
  for (const Found& r : rivals) {
    if (std::lexicographical_compare(r.value.begin(), r.value.end(), cert.encoded.begin(),
                                     cert.encoded.end())) {
      Destroy(w, r.handle);
    } else if (r.value != cert.encoded) {
      yield = true;
    }
  }
  if (yield && Destroy(w, own) == CKR_OK) return Judge(verdict, Verdict::Displaced);

  if (Gone(w, own)) return Judge(verdict, Verdict::Displaced);
  UpdateIndex(key, {{own, static_cast<CK_ULONG>(cert.encoded.size())}});
  return CKR_OK;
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
