// SPDX-License-Identifier: Apache-2.0
// The test pass-through PKCS#11 module: every entry of its function list
// forwards to the target module (dlopen of $ORDAVIK_FAULT_TARGET, SoftHSM2 by
// default, loaded at C_Initialize and unloaded at C_Finalize) unless a fault
// set through the control functions in faultmod.h says otherwise.
//
// Faults, checked in this order on every call:
//  - a wait before the call is handled (ordavik_fault_delay_us, below);
//  - a call held until the test releases it (ordavik_fault_hold);
//  - a callback of the test's run before the call (ordavik_fault_on_call);
//  - a callback of the test's run on the nth call of any function, before the
//    call or once it is done (ordavik_fault_on_nth_call);
//  - a call failure set for the function (fires on the nth call; sticky ones
//    keep failing; ordavik_fault_fail_after forwards the call first);
// C_Finalize, C_CloseSession and C_CloseAllSessions pass from here on, so that
// the target's sessions are cleaned up after a drop or removal; for the rest:
//  - a dropped device: CKR_DEVICE_REMOVED;
//  - a removed token: calls on a slot's token give CKR_TOKEN_NOT_PRESENT, calls
//    on a session CKR_DEVICE_REMOVED; C_GetSlotList(tokenPresent) lists no
//    slot and C_GetSlotInfo clears CKF_TOKEN_PRESENT;
//  - the count of ordavik_fault_drop_after: once that many calls have passed,
//    the next one drops the device (CKR_DEVICE_REMOVED).
// After a call is forwarded, CKA_KEY_TYPE values read back may be shown as
// another type (ordavik_fault_key_type_alias), and the lies (their own section
// further down) may change its answer.
//
// ORDAVIK_FAULT_PLAN is read at every C_Initialize, before that call is
// checked, so that a module can be made to fail from its first call:
//   <function>:<nth>:<rv>[:sticky|:after] entries separated by ';'
// e.g. "C_Initialize:1:0x30:sticky" gives a module that never initialises.
// Numbers are decimal or 0x-prefixed hex.
//
// A plan entry "delay_us:<microseconds>" makes every call wait that long
// before it is handled (ordavik_fault_delay_us), as on a slow token;
// "require_login:1" makes creation and destruction want a login
// (ordavik_fault_require_login).
//
// The files: this one (the function list and the entries that do more than
// forward), faultmod_gate.cpp (the counting and the faults every call
// passes), faultmod_lies.cpp (wrong answers) and faultmod_control.cpp (the
// control functions of faultmod.h).
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "testkit/faultmod.h"
#include "testkit/faultmod_state.h"

namespace ordavik::faultmod {

// The target is only set and cleared by C_Initialize and C_Finalize, which the
// caller may not run concurrently with other calls.
std::atomic<CK_FUNCTION_LIST*> gTarget{nullptr};
void* gTargetHandle = nullptr;
bool gMustFinalize = false;

// Callers keep a pointer to this list, so it has static storage; C_GetFunctionList fills it on
// first use.
CK_FUNCTION_LIST gList{};

CK_RV FmGetFunctionList(CK_FUNCTION_LIST** list) {
  if (const GateDecision v = Gate(Fn::C_GetFunctionList); v.failNow) return v.rv;
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &gList;
  return CKR_OK;
}

namespace {

const char* TargetPath() {
  const char* env = std::getenv("ORDAVIK_FAULT_TARGET");
  // A variable set to nothing counts as unset.
  if (env != nullptr && *env != '\0') return env;
  return "/usr/lib/softhsm/libsofthsm2.so";
}

CK_RV FmInitialize(void* args) {
  ReadPlanFromEnvironment();
  ReadDelayFromPlan();
  ReadLoginFromPlan();
  ReadLiesFromPlan();
  if (const GateDecision v = Gate(Fn::C_Initialize); v.failNow) return v.rv;
  CK_RV rv = CKR_OK;
  if (Target() != nullptr) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  void* handle = dlopen(TargetPath(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return CKR_GENERAL_ERROR;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST* list = nullptr;
  if (getList == nullptr || getList(&list) != CKR_OK || list == nullptr) {
    dlclose(handle);
    return CKR_GENERAL_ERROR;
  }
  rv = list->C_Initialize(args);
  // Someone else in the process (a direct p11-kit load) already initialised
  // the target: share it and leave finalising to them.
  if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    gMustFinalize = false;
  } else if (rv == CKR_OK) {
    gMustFinalize = true;
  } else {
    dlclose(handle);
    return rv;
  }
  gTargetHandle = handle;
  gTarget.store(list);
  return CKR_OK;
}

CK_RV FmFinalize(void* reserved) {
  CK_RV rv = CKR_OK;
  CK_FUNCTION_LIST* target = Target();
  if (target == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // A target that another user initialised is left running, and the caller is told CKR_OK.
  // Whatever the target answers, the module goes back to its uninitialised state below.
  rv = gMustFinalize ? target->C_Finalize(reserved) : CKR_OK;
  // Cleared before dlclose, as the list points into the library that may be unloaded there.
  gTarget.store(nullptr);
  dlclose(gTargetHandle);
  gTargetHandle = nullptr;
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Only the login and session tracking is cleared. Rules, counts and the call log outlive
  // C_Finalize, so a test can read them afterwards.
  s.loggedIn = false;
  s.sessions = 0;
  return rv;
}

bool Removed() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.removed;
}

CK_RV FmGetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slots, CK_ULONG* count) {
  CK_FUNCTION_LIST* target = Target();
  if (target == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (tokenPresent && Removed()) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    *count = 0;
    return CKR_OK;
  }
  const CK_RV rv = target->C_GetSlotList(tokenPresent, slots, count);
  if (rv == CKR_OK) LieAboutSlotCount(slots, count);
  return rv;
}

// The slot whose token answers for `slot`: another one's while a swap is on.
CK_SLOT_ID TokenSlot(CK_SLOT_ID slot) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.swapped && slot == s.swapSlot ? s.swapTarget : slot;
}

CK_RV FmGetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  CK_RV rv = CKR_OK;
  CK_FUNCTION_LIST* target = Target();
  if (target == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  rv = target->C_GetSlotInfo(slot, info);
  // Touches info only after success, when the target has filled it in.
  if (rv == CKR_OK && Removed()) info->flags &= ~CKF_TOKEN_PRESENT;
  return rv;
}

CK_RV FmGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  CK_RV rv = CKR_OK;
  CK_FUNCTION_LIST* target = Target();
  if (target == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const CK_SLOT_ID answering = TokenSlot(slot);
  rv = target->C_GetTokenInfo(answering, info);
  if (rv == CKR_OK && answering != slot) {
    // The token in the slot now tells the label and serial of the one it
    // replaced.
    CK_TOKEN_INFO own{};
    if (target->C_GetTokenInfo(slot, &own) == CKR_OK) {
      std::memcpy(info->label, own.label, sizeof info->label);
      std::memcpy(info->serialNumber, own.serialNumber, sizeof info->serialNumber);
    }
  }
  if (rv == CKR_OK) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    CK_FLAGS set = s.setFlags;
    if (s.requireLogin && s.loginAnswer == CKR_SESSION_READ_ONLY) set |= CKF_LOGIN_REQUIRED;
    info->flags = (info->flags | set) & ~s.clearFlags;
    if (s.minPinLen >= 0) info->ulMinPinLen = static_cast<CK_ULONG>(s.minPinLen);
  }
  return rv;
}

CK_RV FmOpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* app, CK_NOTIFY notify,
                    CK_SESSION_HANDLE* session) {
  CK_RV rv = CKR_OK;
  CK_FUNCTION_LIST* target = Target();
  if (target == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  rv = target->C_OpenSession(TokenSlot(slot), flags, app, notify, session);
  if (rv == CKR_OK) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.sessions;
  }
  return rv;
}

CK_RV FmCloseSession(CK_SESSION_HANDLE session) {
  CK_RV rv = CKR_OK;
  CK_FUNCTION_LIST* target = Target();
  if (target == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  rv = target->C_CloseSession(session);
  if (rv == CKR_OK) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Closing the last session ends the login, as on a real token.
    if (s.sessions > 0 && --s.sessions == 0) s.loggedIn = false;
  }
  return rv;
}

CK_RV FmCloseAllSessions(CK_SLOT_ID slot) {
  CK_RV rv = CKR_OK;
  CK_FUNCTION_LIST* target = Target();
  if (target == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  rv = target->C_CloseAllSessions(slot);
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.loggedIn = false;
  s.sessions = 0;
  return rv;
}

// Logs in at the target, putting in the pad PIN when the caller gives none, and records the login
// for LoginMissing.
CK_RV FmLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG pinLen) {
  CK_RV rv = CKR_OK;
  CK_FUNCTION_LIST* target = Target();
  if (target == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  std::string padPin;
  {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Keeps the answer in line with the flag FmGetTokenInfo shows. The target isn't asked, so its
    // own retry count stays as it was; other user types go on.
    if (user == CKU_USER && (s.setFlags & CKF_USER_PIN_LOCKED) != 0) return CKR_PIN_LOCKED;
    // Copied so that the target's C_Login runs without the mutex held.
    padPin = s.padPin;
  }
  if (pin == nullptr) {
    // No PIN from the caller and none set for the pad: the target isn't called.
    if (padPin.empty()) return CKR_PIN_INCORRECT;
    rv = target->C_Login(session, user, reinterpret_cast<CK_UTF8CHAR*>(padPin.data()),
                         padPin.size());
  } else {
    rv = target->C_Login(session, user, pin, pinLen);
  }
  // CKR_USER_ALREADY_LOGGED_IN still means the target has a login in place, so it counts as one
  // here.
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.loggedIn = true;
  }
  return rv;
}

CK_RV FmLogout(CK_SESSION_HANDLE session) {
  CK_RV rv = CKR_OK;
  CK_FUNCTION_LIST* target = Target();
  if (target == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  rv = target->C_Logout(session);
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.loggedIn = false;
  return rv;
}

// CKR_OK when the call may go on, else what the token answers for want of a
// login.
CK_RV LoginMissing() {
  // The login requirement is the module's own and is asked only by FmCreateObject and
  // FmDestroyObject; the target's rules apply on top of it.
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.requireLogin && !s.loggedIn ? s.loginAnswer : CKR_OK;
}

CK_RV FmCreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attrs, CK_ULONG count,
                     CK_OBJECT_HANDLE* object) {
  CK_FUNCTION_LIST* target = Target();
  if (target == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (const CK_RV missing = LoginMissing(); missing != CKR_OK) return missing;
  const CK_RV rv = target->C_CreateObject(session, attrs, count, object);
  State& s = TheState();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.createRemaining > 0 && --s.createRemaining == 0 && rv == CKR_OK && object != nullptr) {
    *object = s.createAnswer;
  }
  const bool keepNothing = s.keepNothingRemaining > 0 && --s.keepNothingRemaining == 0;
  lock.unlock();
  // As SoftHSM2 does on a full file system: the handle it answered names
  // nothing once the object fails to reach its file.
  if (keepNothing && rv == CKR_OK && object != nullptr) target->C_DestroyObject(session, *object);
  return rv;
}

CK_RV FmDestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  CK_FUNCTION_LIST* target = Target();
  if (target == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (const CK_RV missing = LoginMissing(); missing != CKR_OK) return missing;
  return target->C_DestroyObject(session, object);
}

CK_RV FmGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attrs,
                          CK_ULONG count) {
  CK_FUNCTION_LIST* target = Target();
  if (target == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const CK_RV rv = LieAboutAttributes(target, session, object, attrs, count,
                                      target->C_GetAttributeValue(session, object, attrs, count));
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.aliasKeyType) return rv;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& a = attrs[i];
    if (a.type != CKA_KEY_TYPE || a.pValue == nullptr || a.ulValueLen != sizeof(CK_KEY_TYPE)) {
      continue;
    }
    CK_KEY_TYPE type = 0;
    std::memcpy(&type, a.pValue, sizeof type);
    if (type == s.aliasFrom) std::memcpy(a.pValue, &s.aliasTo, sizeof type);
  }
  return rv;
}

}  // namespace

CK_FUNCTION_LIST MakeList() {
  CK_FUNCTION_LIST list{};
  list.version.major = 2;
  list.version.minor = 40;
#define ORDAVIK_FORWARD(name) list.name = &Forward<&CK_FUNCTION_LIST::name, Fn::name>::Call;
  ORDAVIK_FAULT_FUNCTIONS(ORDAVIK_FORWARD)
#undef ORDAVIK_FORWARD
  list.C_Initialize = &FmInitialize;
  list.C_Finalize = &Gated<&FmFinalize, Fn::C_Finalize>::Call;
  list.C_GetFunctionList = &FmGetFunctionList;
  list.C_GetSlotList = &Gated<&FmGetSlotList, Fn::C_GetSlotList>::Call;
  list.C_GetSlotInfo = &Gated<&FmGetSlotInfo, Fn::C_GetSlotInfo>::Call;
  list.C_GetTokenInfo = &Gated<&FmGetTokenInfo, Fn::C_GetTokenInfo>::Call;
  list.C_OpenSession = &Gated<&FmOpenSession, Fn::C_OpenSession>::Call;
  list.C_CloseSession = &Gated<&FmCloseSession, Fn::C_CloseSession>::Call;
  list.C_CloseAllSessions = &Gated<&FmCloseAllSessions, Fn::C_CloseAllSessions>::Call;
  list.C_Login = &Gated<&FmLogin, Fn::C_Login>::Call;
  list.C_Logout = &Gated<&FmLogout, Fn::C_Logout>::Call;
  list.C_CreateObject = &Gated<&FmCreateObject, Fn::C_CreateObject>::Call;
  list.C_DestroyObject = &Gated<&FmDestroyObject, Fn::C_DestroyObject>::Call;
  list.C_GetAttributeValue = &Gated<&FmGetAttributeValue, Fn::C_GetAttributeValue>::Call;
  AddLies(list);
  list.C_FindObjectsInit = &Gated<&FmFindObjectsInit, Fn::C_FindObjectsInit>::Call;
  return list;
}

// ORDAVIK_FAULT_MISSING, read once when the list is first asked for: the
// functions, separated by ',', whose entries the list holds as NULL, as a
// module that lacks them gives it. A test loads a copy of this file of its
// own for each such list, since a loaded module's list is made only once.
void LeaveOutMissing(CK_FUNCTION_LIST& list) {
  const char* env = std::getenv("ORDAVIK_FAULT_MISSING");
  if (env == nullptr) return;
  std::string_view names(env);
  while (!names.empty()) {
    const std::size_t comma = names.find(',');
    const std::string_view name = names.substr(0, comma);
    names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
#define ORDAVIK_LEAVE_OUT(entry) \
  if (name == #entry) list.entry = nullptr;
    ORDAVIK_FAULT_FUNCTIONS(ORDAVIK_LEAVE_OUT)
#undef ORDAVIK_LEAVE_OUT
  }
}

}  // namespace ordavik::faultmod

using namespace ordavik::faultmod;

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  static const bool made = [] {
    gList = MakeList();
    LeaveOutMissing(gList);
    return true;
  }();
  (void)made;
  return FmGetFunctionList(list);
}

}  // extern "C"
