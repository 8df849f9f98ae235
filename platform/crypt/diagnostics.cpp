// The diagnostic log hook and the names of PKCS#11 results.
#include "platform/crypt/diagnostics.h"

#include <cstdio>
#include <utility>

#include "platform/crypt/lock.h"
#include "platform/crypt/pkcs11.h"

namespace ordavik::crypt {
namespace detail {
namespace {

// Keeps the process's one log sink and turns PKCS#11 results into readable names. The sink is a
// function-local static, built empty on first use, so nothing is logged until SetLogSink fills it.
// LogEnabled and Log read that same object without locking, and so count on their caller holding
// the layer lock that SetLogSink takes. CkrName shares no state with them.
LogSink& InstalledSink() {
  static LogSink sink;
  return sink;
}

struct CkrEntry {
  CK_RV rv;
  const char* name;
};

// The # operator takes its argument unexpanded, so the string is the constant's spelling,
// "CKR_OK", while the first member gets its value.
#define ORDAVIK_CKR(name) \
  { name, #name }
// The results a module may give the calls the layer makes.
constexpr CkrEntry kCkrNames[] = {
    ORDAVIK_CKR(CKR_OK),
    ORDAVIK_CKR(CKR_CANCEL),
    ORDAVIK_CKR(CKR_HOST_MEMORY),
    ORDAVIK_CKR(CKR_SLOT_ID_INVALID),
    ORDAVIK_CKR(CKR_GENERAL_ERROR),
    ORDAVIK_CKR(CKR_FUNCTION_FAILED),
    ORDAVIK_CKR(CKR_ARGUMENTS_BAD),
    ORDAVIK_CKR(CKR_NO_EVENT),
    ORDAVIK_CKR(CKR_NEED_TO_CREATE_THREADS),
    ORDAVIK_CKR(CKR_CANT_LOCK),
    ORDAVIK_CKR(CKR_ATTRIBUTE_READ_ONLY),
    ORDAVIK_CKR(CKR_ATTRIBUTE_SENSITIVE),
    ORDAVIK_CKR(CKR_ATTRIBUTE_TYPE_INVALID),
    ORDAVIK_CKR(CKR_ATTRIBUTE_VALUE_INVALID),
    ORDAVIK_CKR(CKR_ACTION_PROHIBITED),
    ORDAVIK_CKR(CKR_DATA_INVALID),
    ORDAVIK_CKR(CKR_DATA_LEN_RANGE),
    ORDAVIK_CKR(CKR_DEVICE_ERROR),
    ORDAVIK_CKR(CKR_DEVICE_MEMORY),
    ORDAVIK_CKR(CKR_DEVICE_REMOVED),
    ORDAVIK_CKR(CKR_FUNCTION_CANCELED),
    ORDAVIK_CKR(CKR_FUNCTION_NOT_PARALLEL),
    ORDAVIK_CKR(CKR_FUNCTION_NOT_SUPPORTED),
    ORDAVIK_CKR(CKR_KEY_HANDLE_INVALID),
    ORDAVIK_CKR(CKR_KEY_TYPE_INCONSISTENT),
    ORDAVIK_CKR(CKR_MECHANISM_INVALID),
    ORDAVIK_CKR(CKR_OBJECT_HANDLE_INVALID),
    ORDAVIK_CKR(CKR_OPERATION_ACTIVE),
    ORDAVIK_CKR(CKR_OPERATION_NOT_INITIALIZED),
    ORDAVIK_CKR(CKR_PIN_INCORRECT),
    ORDAVIK_CKR(CKR_PIN_INVALID),
    ORDAVIK_CKR(CKR_PIN_LEN_RANGE),
    ORDAVIK_CKR(CKR_PIN_EXPIRED),
    ORDAVIK_CKR(CKR_PIN_LOCKED),
    ORDAVIK_CKR(CKR_SESSION_CLOSED),
    ORDAVIK_CKR(CKR_SESSION_COUNT),
    ORDAVIK_CKR(CKR_SESSION_HANDLE_INVALID),
    ORDAVIK_CKR(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
    ORDAVIK_CKR(CKR_SESSION_READ_ONLY),
    ORDAVIK_CKR(CKR_SESSION_EXISTS),
    ORDAVIK_CKR(CKR_SESSION_READ_ONLY_EXISTS),
    ORDAVIK_CKR(CKR_SESSION_READ_WRITE_SO_EXISTS),
    ORDAVIK_CKR(CKR_TEMPLATE_INCOMPLETE),
    ORDAVIK_CKR(CKR_TEMPLATE_INCONSISTENT),
    ORDAVIK_CKR(CKR_TOKEN_NOT_PRESENT),
    ORDAVIK_CKR(CKR_TOKEN_NOT_RECOGNIZED),
    ORDAVIK_CKR(CKR_TOKEN_WRITE_PROTECTED),
    ORDAVIK_CKR(CKR_USER_ALREADY_LOGGED_IN),
    ORDAVIK_CKR(CKR_USER_NOT_LOGGED_IN),
    ORDAVIK_CKR(CKR_USER_PIN_NOT_INITIALIZED),
    ORDAVIK_CKR(CKR_USER_TYPE_INVALID),
    ORDAVIK_CKR(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
    ORDAVIK_CKR(CKR_USER_TOO_MANY_TYPES),
    ORDAVIK_CKR(CKR_BUFFER_TOO_SMALL),
    ORDAVIK_CKR(CKR_SAVED_STATE_INVALID),
    ORDAVIK_CKR(CKR_INFORMATION_SENSITIVE),
    ORDAVIK_CKR(CKR_STATE_UNSAVEABLE),
    ORDAVIK_CKR(CKR_CRYPTOKI_NOT_INITIALIZED),
    ORDAVIK_CKR(CKR_CRYPTOKI_ALREADY_INITIALIZED),
    ORDAVIK_CKR(CKR_MUTEX_BAD),
    ORDAVIK_CKR(CKR_MUTEX_NOT_LOCKED),
};
#undef ORDAVIK_CKR

}  // namespace

bool LogEnabled(LogArea area) {
  const LogSink& sink = InstalledSink();
  // An empty write means no sink, whatever enabled says; an empty enabled means every area is
  // wanted. Calling either while empty would throw std::bad_function_call.
  return sink.write && (!sink.enabled || sink.enabled(area));
}

void Log(LogArea area, std::string_view line) {
  // Asks again even when LogLazy has just asked, so a direct call without a sink does nothing.
  if (LogEnabled(area)) InstalledSink().write(area, line);
}

std::string CkrName(unsigned long rv) {
  for (const CkrEntry& entry : kCkrNames) {
    if (entry.rv == rv) return entry.name;
  }
  char hex[32];
  // Eight digits is a minimum, not a limit: a 64-bit value can take sixteen, which with the
  // six-character prefix and the terminator makes 23 of the 32 bytes.
  std::snprintf(hex, sizeof hex, "CKR_0x%08lX", rv);
  return hex;
}

}  // namespace detail

void SetLogSink(LogSink sink) {
  auto lock = detail::LockCryptLayer();
  // Both functions are replaced under the lock, so code logging under it never meets half of an
  // old sink and half of a new one.
  detail::InstalledSink() = std::move(sink);
}

}  // namespace ordavik::crypt
