// Result codes, text helpers and PKCS#11 session helpers of the key-store layer.
#include <cstring>

#include "platform/crypt/internal.h"

namespace ordavik::crypt::detail {

std::unique_lock<std::recursive_mutex> LockKeyStore() {
  static std::recursive_mutex mutex;
  return std::unique_lock<std::recursive_mutex>(mutex);
}

DWORD CodeFromCkr(CK_RV rv) {
  switch (rv) {
    case CKR_USER_NOT_LOGGED_IN:
      return SCARD_W_SECURITY_VIOLATION;
    case CKR_PIN_INCORRECT:
      return SCARD_W_WRONG_CHV;
    case CKR_PIN_LOCKED:
      return SCARD_W_CHV_BLOCKED;
    case CKR_FUNCTION_CANCELED:
      return SCARD_W_CANCELLED_BY_USER;
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
      return SCARD_W_REMOVED_CARD;
    case CKR_TOKEN_WRITE_PROTECTED:
      return ERROR_WRITE_PROTECT;
    case CKR_DEVICE_MEMORY:
      return SCARD_E_WRITE_TOO_MANY;
    case CKR_HOST_MEMORY:
      return NTE_NO_MEMORY;
    default:
      return NTE_FAIL;
  }
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

BOOL FailCkr(CK_RV rv) { return Fail(CodeFromCkr(rv)); }

// ---- text -----------------------------------------------------------------------

namespace {

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `pos`, advancing it; invalid sequences (overlong,
// surrogates, out of range, truncated) give U+FFFD and skip one byte.
char32_t DecodeUtf8(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  if (pos + len > text.size()) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return cp;
}

}  // namespace

std::optional<std::string> Utf16ToUtf8(LPCWSTR text) {
  if (text == nullptr) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; text[i] != 0; ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const char32_t low = text[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = DecodeUtf8(text, pos);
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) AppendUtf8(out, DecodeUtf8(text, pos));
  return out;
}

std::string HexUpper(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string TrimPadded(const unsigned char* field, std::size_t size) {
  std::size_t end = size;
  while (end > 0 && (field[end - 1] == ' ' || field[end - 1] == 0)) --end;
  return std::string(reinterpret_cast<const char*>(field), end);
}

// ---- sessions and attributes ---------------------------------------------------------

Session::~Session() { Close(); }

CK_RV Session::Open(CK_FUNCTION_LIST* fn, CK_SLOT_ID slot, bool readWrite) {
  Close();
  CK_FLAGS flags = CKF_SERIAL_SESSION;
  if (readWrite) flags |= CKF_RW_SESSION;
  const CK_RV rv = fn->C_OpenSession(slot, flags, nullptr, nullptr, &session_);
  if (rv == CKR_OK) {
    fn_ = fn;
    open_ = true;
  }
  return rv;
}

void Session::Close() {
  if (open_) {
    fn_->C_CloseSession(session_);
    open_ = false;
  }
}

CK_RV ReadAttribute(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, Bytes& out) {
  out.clear();
  // The value may change size between the two calls (another writer); a few
  // rounds settle it.
  for (int round = 0; round < 3; ++round) {
    CK_ATTRIBUTE attr{type, nullptr, 0};
    CK_RV rv = fn->C_GetAttributeValue(session, object, &attr, 1);
    if (rv != CKR_OK) return rv;
    if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_TYPE_INVALID;
    out.resize(attr.ulValueLen);
    attr.pValue = out.data();
    rv = fn->C_GetAttributeValue(session, object, &attr, 1);
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    if (rv != CKR_OK) {
      out.clear();
      return rv;
    }
    out.resize(attr.ulValueLen);
    return CKR_OK;
  }
  out.clear();
  return CKR_GENERAL_ERROR;
}

}  // namespace ordavik::crypt::detail
