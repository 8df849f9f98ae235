// Result codes, text helpers and PKCS#11 session helpers of the key-store layer.
#include <cstring>

#include "platform/crypt/internal.h"
#include "platform/win32/utf.h"

namespace ordavik::crypt::detail {

// The mutex is made on the first call, which C++ keeps to one thread, and lives for the process.
// Being recursive, it lets a thread that already holds it call functions that lock it again. The
// lock lasts as long as the returned object, so a caller must keep that in a named local; a
// discarded result unlocks at once.
std::unique_lock<std::recursive_mutex> LockKeyStore() {
  static std::recursive_mutex mutex;
  return std::unique_lock<std::recursive_mutex>(mutex);
}

namespace {

// The one table from PKCS#11 results to codes. `atStart` is for a module's
// answer to C_Initialize: a code that says the module could not be started
// and why, for the answers that give a why; the rest of them leave the module
// at NTE_PROVIDER_DLL_FAIL.
struct CkrCode {
  CK_RV rv;
  DWORD code;
  // Zero means there is no start-up reason of its own, and CodeFromFailedStart then falls back.
  DWORD atStart;
};

// Each result has one row, while several results may share a code, so the mapping cannot be
// reversed. CKR_OK has no row: the lookups below are for failures.
constexpr CkrCode kCkrCodes[] = {
    {CKR_USER_NOT_LOGGED_IN, SCARD_W_SECURITY_VIOLATION, 0},
    {CKR_PIN_INCORRECT, SCARD_W_WRONG_CHV, 0},
    {CKR_PIN_INVALID, SCARD_W_WRONG_CHV, 0},
    {CKR_PIN_LEN_RANGE, SCARD_W_WRONG_CHV, 0},
    {CKR_PIN_LOCKED, SCARD_W_CHV_BLOCKED, 0},
    {CKR_USER_PIN_NOT_INITIALIZED, SCARD_W_CARD_NOT_AUTHENTICATED, 0},
    {CKR_FUNCTION_CANCELED, SCARD_W_CANCELLED_BY_USER, 0},
    {CKR_DEVICE_REMOVED, SCARD_W_REMOVED_CARD, ORDAVIK_E_START_DEVICE_REMOVED},
    {CKR_TOKEN_NOT_PRESENT, SCARD_W_REMOVED_CARD, 0},
    {CKR_TOKEN_NOT_RECOGNIZED, SCARD_W_REMOVED_CARD, 0},
    {CKR_SLOT_ID_INVALID, SCARD_W_REMOVED_CARD, 0},
    {CKR_SESSION_CLOSED, SCARD_W_REMOVED_CARD, 0},
    {CKR_SESSION_HANDLE_INVALID, SCARD_W_REMOVED_CARD, 0},
    {CKR_TOKEN_WRITE_PROTECTED, ERROR_WRITE_PROTECT, 0},
    {CKR_SESSION_READ_ONLY, ERROR_WRITE_PROTECT, 0},
    {CKR_DEVICE_MEMORY, SCARD_E_WRITE_TOO_MANY, 0},
    {CKR_HOST_MEMORY, NTE_NO_MEMORY, ORDAVIK_E_START_NO_MEMORY},
    {CKR_DEVICE_ERROR, ERROR_IO_DEVICE, ORDAVIK_E_START_DEVICE_ERROR},
    {CKR_OBJECT_HANDLE_INVALID, ERROR_OBJECT_NOT_FOUND, 0},
    {CKR_FUNCTION_FAILED, SCARD_E_UNEXPECTED, ORDAVIK_E_START_FAILED},
    {CKR_SESSION_COUNT, SCARD_E_SHARING_VIOLATION, 0},
    {CKR_TEMPLATE_INCOMPLETE, SCARD_E_UNSUPPORTED_FEATURE, 0},
    {CKR_TEMPLATE_INCONSISTENT, SCARD_E_UNSUPPORTED_FEATURE, 0},
    {CKR_ATTRIBUTE_TYPE_INVALID, SCARD_E_UNSUPPORTED_FEATURE, 0},
    {CKR_ATTRIBUTE_VALUE_INVALID, SCARD_E_UNSUPPORTED_FEATURE, 0},
    {CKR_ATTRIBUTE_READ_ONLY, SCARD_E_UNSUPPORTED_FEATURE, 0},
    {CKR_FUNCTION_NOT_SUPPORTED, SCARD_E_UNSUPPORTED_FEATURE, 0},
    // Mostly met at C_Initialize, where it is the module refusing the
    // settings of its configuration (NSS's softokn without its database).
    {CKR_ARGUMENTS_BAD, ERROR_INVALID_PARAMETER, ORDAVIK_E_START_BAD_ARGUMENTS},
    {CKR_CRYPTOKI_NOT_INITIALIZED, NTE_PROVIDER_DLL_FAIL, 0},
};

const CkrCode* FindCkr(CK_RV rv) {
  for (const CkrCode& row : kCkrCodes) {
    if (row.rv == rv) return &row;
  }
  return nullptr;
}

}  // namespace

// A result without a row becomes NTE_FAIL, and so would CKR_OK, so test for success before
// calling.
DWORD CodeFromCkr(CK_RV rv) {
  const CkrCode* row = FindCkr(rv);
  return row != nullptr ? row->code : NTE_FAIL;
}

// CKR_HOST_MEMORY gives ORDAVIK_E_START_NO_MEMORY here, while CKR_PIN_LOCKED, whose atStart is 0,
// gives NTE_PROVIDER_DLL_FAIL just as an unlisted result does.
DWORD CodeFromFailedStart(CK_RV rv) {
  const CkrCode* row = FindCkr(rv);
  return row != nullptr && row->atStart != 0 ? row->atStart : NTE_PROVIDER_DLL_FAIL;
}

// Returning FALSE lets a caller fail in one statement. The last error is kept per thread and a
// later call may overwrite it, so this belongs at the very end of a failing path.
BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

BOOL FailCkr(CK_RV rv) { return Fail(CodeFromCkr(rv)); }

// ---- text -----------------------------------------------------------------------

std::optional<std::string> Utf16ToUtf8(LPCWSTR text) {
  // Checked first because building the view below walks the text to its terminator, which a null
  // pointer does not have.
  if (text == nullptr) return std::nullopt;
  return ordavik::win32::Utf16ToUtf8(std::u16string_view(text));
}

std::u16string Utf8ToUtf16(std::string_view text) {
  // Well-formed after sanitising, so the strict conversion cannot fail.
  return ordavik::win32::Utf8ToUtf16(ordavik::win32::SanitizeUtf8(text)).value_or(u"");
}

std::string SanitizeUtf8(std::string_view text) { return ordavik::win32::SanitizeUtf8(text); }

// Zero bytes are valid UTF-8 and need this second pass; left in, one would end the name early for
// a reader of zero-terminated text. Sanitised text of 'A', zero, 'B' grows from 3 bytes to 5,
// since U+FFFD takes three.
std::string NameText(std::string_view raw) {
  std::string text = SanitizeUtf8(raw);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Each byte gives exactly two digits, high half first, so leading zeros stay: 0x0A becomes "0A".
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

// The field has a fixed width and need not be terminated, so the scan runs back from its end. Only
// trailing blanks and zeros go: "A B" padded to 8 bytes gives end = 3 and keeps its inner blank. A
// field of nothing but padding gives an empty string.
std::string TrimPadded(const unsigned char* field, std::size_t size) {
  std::size_t end = size;
  while (end > 0 && (field[end - 1] == ' ' || field[end - 1] == 0)) --end;
  return std::string(reinterpret_cast<const char*>(field), end);
}

// ---- sessions and attributes ---------------------------------------------------------

Session::~Session() { Close(); }

// The members are set only once the module has returned a session, so after a failed open Close
// does nothing. The function list is kept, not copied, and must stay usable until the session is
// closed.
CK_RV Session::Open(CK_FUNCTION_LIST* fn, CK_SLOT_ID slot, bool readWrite) {
  // An earlier session has to go first, as its handle in session_ is about to be overwritten.
  Close();
  // PKCS#11 requires this flag on every C_OpenSession; without it the call is refused.
  CK_FLAGS flags = CKF_SERIAL_SESSION;
  if (readWrite) flags |= CKF_RW_SESSION;
  const CK_RV rv = fn->C_OpenSession(slot, flags, nullptr, nullptr, &session_);
  if (rv == CKR_OK) {
    fn_ = fn;
    open_ = true;
  }
  return rv;
}

// Clearing open_ makes a repeated call harmless, such as the destructor's after an explicit Close.
// The module's answer is ignored, and the session counts as closed either way.
void Session::Close() {
  if (open_) {
    fn_->C_CloseSession(session_);
    open_ = false;
  }
}

CK_RV ReadAttributeSize(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_TYPE type, CK_ULONG& size) {
  // A null value pointer asks the module for the length alone.
  CK_ATTRIBUTE attr{type, nullptr, 0};
  const CK_RV rv = fn->C_GetAttributeValue(session, object, &attr, 1);
  if (rv != CKR_OK) return rv;
  // This test must precede the limit below: the marker is the largest CK_ULONG and would otherwise
  // be reported as an oversized value.
  if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (attr.ulValueLen > kMaxAttributeBytes) return CKR_DEVICE_MEMORY;
  size = attr.ulValueLen;
  return CKR_OK;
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
    if (attr.ulValueLen > kMaxAttributeBytes) return CKR_DEVICE_MEMORY;
    out.resize(attr.ulValueLen);
    attr.pValue = out.data();
    rv = fn->C_GetAttributeValue(session, object, &attr, 1);
    // The length just learnt is out of date, so the next round asks for it again.
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    if (rv != CKR_OK) {
      out.clear();
      return rv;
    }
    // The second call writes back the length it really used. If 20 bytes were announced and 16
    // delivered, the unused 4 are cut off here.
    out.resize(attr.ulValueLen);
    return CKR_OK;
  }
  out.clear();
  return CKR_GENERAL_ERROR;
}

// `out` runs parallel to `types`, one entry for each. An attribute the module will not reveal or
// does not have is left empty and is not an error, so a caller cannot tell it from an empty value.
CK_RV ReadAttributes(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<Bytes>& out) {
  out.assign(types.size(), Bytes{});
  // Every call costs a module like SoftHSM2 a look at its files, so the
  // lengths come in one call and the values in a second.
  for (int round = 0; round < 3; ++round) {
    std::vector<CK_ATTRIBUTE> tmpl;
    tmpl.reserve(types.size());
    for (const CK_ATTRIBUTE_TYPE type : types) tmpl.push_back({type, nullptr, 0});
    CK_RV rv =
        fn->C_GetAttributeValue(session, object, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()));
    // With these two codes PKCS#11 still fills in the other entries and marks the refused ones as
    // unavailable, so the template remains usable.
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID) {
      return rv;
    }
    std::vector<CK_ATTRIBUTE> wanted;
    // Maps a place in `wanted` back to its place in `out`. With three types and the middle one
    // unavailable, index is {0, 2}, and the length in wanted[1] belongs to out[2].
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
      if (tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || tmpl[i].ulValueLen == 0) continue;
      if (tmpl[i].ulValueLen > kMaxAttributeBytes) return CKR_DEVICE_MEMORY;
      out[i].resize(tmpl[i].ulValueLen);
      // The module writes straight into out[i], so neither `out` nor this entry may be resized
      // until the second call is done.
      wanted.push_back({types[i], out[i].data(), tmpl[i].ulValueLen});
      index.push_back(i);
    }
    if (wanted.empty()) return CKR_OK;
    rv = fn->C_GetAttributeValue(session, object, wanted.data(),
                                 static_cast<CK_ULONG>(wanted.size()));
    // A value that changed size in between (another writer): ask again.
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    // Unlike in the first call, no code is tolerated here: the refused attributes were already
    // left out, so a failure drops all the values.
    if (rv != CKR_OK) {
      out.assign(types.size(), Bytes{});
      return rv;
    }
    for (std::size_t k = 0; k < wanted.size(); ++k) out[index[k]].resize(wanted[k].ulValueLen);
    return CKR_OK;
  }
  out.assign(types.size(), Bytes{});
  return CKR_GENERAL_ERROR;
}

}  // namespace ordavik::crypt::detail
