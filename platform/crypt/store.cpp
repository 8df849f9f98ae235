// CryptSetKeyParam(KP_CERTIFICATE): stores a certificate on a key pair's token
// with a safe replace, logging in on demand; and the PIN prompt hook.
#include <openssl/crypto.h>

#include <cstring>
#include <utility>

#include "platform/crypt/certificate.h"
#include "platform/crypt/internal.h"
#include "platform/crypt/testing.h"
#include "platform/win32/codes.h"

namespace ordavik::crypt::detail {
namespace {

// A certificate larger than this is no certificate a token would hold; it
// bounds how far the announced length lets us read.
constexpr std::size_t kMaxCertificateBytes = 1u << 20;

PinPrompt& InstalledPrompt() {
  static PinPrompt prompt;
  return prompt;
}

// Everything one write works with.
struct Write {
  CK_FUNCTION_LIST* fn = nullptr;
  CK_SLOT_ID slot = 0;
  Session session;
  bool loggedIn = false;  // by this write
};

// Logs the user in after the token refused an operation for want of it.
// Returns ERROR_SUCCESS or the code to fail with. Asks for the PIN at most
// once; never tries a PIN on a locked token.
DWORD LogIn(Write& w) {
  CK_TOKEN_INFO info{};
  if (CK_RV rv = w.fn->C_GetTokenInfo(w.slot, &info); rv != CKR_OK) return CodeFromCkr(rv);
  if (info.flags & CKF_USER_PIN_LOCKED) return SCARD_W_CHV_BLOCKED;
  CK_RV rv;
  if (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
    rv = w.fn->C_Login(w.session.handle(), CKU_USER, nullptr, 0);
  } else {
    const PinPrompt prompt = InstalledPrompt();
    if (!prompt) return SCARD_W_CANCELLED_BY_USER;
    PinRequest request;
    request.tokenLabel = TrimPadded(info.label, sizeof info.label);
    request.retry = (info.flags & CKF_USER_PIN_COUNT_LOW) != 0;
    std::optional<std::string> pin = prompt(request);
    if (!pin) return SCARD_W_CANCELLED_BY_USER;
    rv = w.fn->C_Login(w.session.handle(), CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin->data()),
                       static_cast<CK_ULONG>(pin->size()));
    OPENSSL_cleanse(pin->data(), pin->size());
    pin.reset();
  }
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
    w.loggedIn = rv == CKR_OK;
    return ERROR_SUCCESS;
  }
  if (rv == CKR_PIN_INCORRECT) return SCARD_W_WRONG_CHV;
  if (rv == CKR_PIN_LOCKED) return SCARD_W_CHV_BLOCKED;
  return CodeFromCkr(rv);
}

// Runs `op` (a token call that may need a login); on CKR_USER_NOT_LOGGED_IN
// logs in once per write and runs it once more. Returns ERROR_SUCCESS or the
// code to fail with.
template <typename Op>
DWORD WithLogin(Write& w, bool* triedLogin, Op op) {
  CK_RV rv = op();
  if (rv == CKR_USER_NOT_LOGGED_IN && !*triedLogin) {
    *triedLogin = true;
    if (const DWORD code = LogIn(w); code != ERROR_SUCCESS) return code;
    rv = op();
  }
  return rv == CKR_OK ? ERROR_SUCCESS : CodeFromCkr(rv);
}

// Handles of the X.509 certificate objects with `id`, in find order.
CK_RV FindCertificates(const Write& w, const Bytes& id, std::vector<CK_OBJECT_HANDLE>& out) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_ATTRIBUTE query[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
      {CKA_ID, const_cast<std::uint8_t*>(id.data()), static_cast<CK_ULONG>(id.size())},
  };
  const CK_SESSION_HANDLE s = w.session.handle();
  CK_RV rv = w.fn->C_FindObjectsInit(s, query, 3);
  if (rv != CKR_OK) return rv;
  for (;;) {
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG count = 0;
    rv = w.fn->C_FindObjects(s, batch, 64, &count);
    if (rv != CKR_OK || count == 0) break;
    out.insert(out.end(), batch, batch + count);
  }
  const CK_RV finalRv = w.fn->C_FindObjectsFinal(s);
  return rv != CKR_OK ? rv : finalRv;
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

DWORD Store(KeyObject& key, const CertificateParts& cert) {
  KeyPair& pair = *key.pair;
  if (!pair.hasId || pair.id.empty()) return NTE_BAD_TYPE;
  Write w;
  w.fn = key.module->fn;
  w.slot = pair.token->slot;
  if (w.fn == nullptr) return NTE_PROVIDER_DLL_FAIL;

  CK_TOKEN_INFO info{};
  if (CK_RV rv = w.fn->C_GetTokenInfo(w.slot, &info); rv != CKR_OK) return CodeFromCkr(rv);
  // Another token in the same slot is not the pair's token, whatever its
  // object handles happen to point at.
  if (TrimPadded(info.serialNumber, sizeof info.serialNumber) != pair.token->serial ||
      TrimPadded(info.label, sizeof info.label) != pair.token->label) {
    return SCARD_W_REMOVED_CARD;
  }
  if (info.flags & CKF_WRITE_PROTECTED) return ERROR_WRITE_PROTECT;
  if (CK_RV rv = w.session.Open(w.fn, w.slot, true); rv != CKR_OK) return CodeFromCkr(rv);
  const CK_SESSION_HANDLE s = w.session.handle();

  // The label comes from the key object itself, which also proves the pair
  // is still on the token.
  Bytes label;
  CK_RV rv = ReadAttribute(w.fn, s, pair.anchor(), CKA_LABEL, label);
  if (rv == CKR_OBJECT_HANDLE_INVALID) return NTE_NO_KEY;
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE) {
    label.clear();
  } else if (rv != CKR_OK) {
    return CodeFromCkr(rv);
  }

  std::vector<CK_OBJECT_HANDLE> older;
  if (rv = FindCertificates(w, pair.id, older); rv != CKR_OK) return CodeFromCkr(rv);
  std::vector<CertObject> present;
  bool alreadyThere = false;
  for (CK_OBJECT_HANDLE handle : older) {
    Bytes value;
    rv = ReadAttribute(w.fn, s, handle, CKA_VALUE, value);
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE &&
        rv != CKR_OBJECT_HANDLE_INVALID) {
      return CodeFromCkr(rv);
    }
    if (rv == CKR_OBJECT_HANDLE_INVALID) continue;
    present.push_back({handle, static_cast<CK_ULONG>(value.size())});
    if (value == cert.encoded) alreadyThere = true;
  }
  if (alreadyThere) {
    UpdateIndex(key, present);
    return ERROR_SUCCESS;
  }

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

  bool triedLogin = false;
  CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
  DWORD code =
      WithLogin(w, &triedLogin, [&] { return w.fn->C_CreateObject(s, object, kCount, &created); });
  if (code == ERROR_SUCCESS) {
    // The token must hold exactly these bytes before the older objects go.
    Bytes readBack;
    rv = ReadAttribute(w.fn, s, created, CKA_VALUE, readBack);
    if (rv != CKR_OK || readBack != cert.encoded) {
      code = rv == CKR_OK ? NTE_FAIL : CodeFromCkr(rv);
      w.fn->C_DestroyObject(s, created);
    }
  }
  if (code == ERROR_SUCCESS) {
    for (std::size_t i = 0; i < present.size(); ++i) {
      code = WithLogin(w, &triedLogin, [&] { return w.fn->C_DestroyObject(s, present[i].handle); });
      if (code != ERROR_SUCCESS) {
        // Keep the pair as it was, as far as the token lets us: the new
        // object goes, the older ones not yet destroyed stay.
        w.fn->C_DestroyObject(s, created);
        present.erase(present.begin(), present.begin() + static_cast<std::ptrdiff_t>(i));
        UpdateIndex(key, present);
        break;
      }
    }
    if (code == ERROR_SUCCESS) {
      UpdateIndex(key, {{created, static_cast<CK_ULONG>(cert.encoded.size())}});
    }
  }
  if (w.loggedIn) w.fn->C_Logout(s);
  return code;
}

}  // namespace
}  // namespace ordavik::crypt::detail

using namespace ordavik::crypt::detail;

BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags) {
  auto lock = LockKeyStore();
  // Held for the whole write: the PIN prompt runs a nested event loop, and the
  // key's handle may be destroyed in it.
  const std::shared_ptr<KeyObject> object = ShareKey(key);
  if (object == nullptr) return FALSE;
  if (param != KP_CERTIFICATE) return Fail(NTE_BAD_TYPE);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The certificate carries its own length; read no further than its header
  // before that length is known and sane.
  std::size_t total = 0;
  if (const DWORD code = AnnouncedDerLength(data, kMaxCertificateBytes, &total);
      code != ERROR_SUCCESS) {
    return Fail(code);
  }
  CertificateParts cert;
  if (const DWORD code = DecodeCertificate(data, total, cert); code != ERROR_SUCCESS) {
    return Fail(code);
  }
  if (const DWORD code = Store(*object, cert); code != ERROR_SUCCESS) return Fail(code);
  return TRUE;
}

namespace ordavik::crypt {

void SetPinPrompt(PinPrompt prompt) {
  auto lock = detail::LockKeyStore();
  detail::InstalledPrompt() = std::move(prompt);
}

}  // namespace ordavik::crypt
