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
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/faultmod.h"

namespace {

#define ORDAVIK_FAULT_FUNCTIONS(X) \
  X(C_Initialize)                  \
  X(C_Finalize)                    \
  X(C_GetInfo)                     \
  X(C_GetFunctionList)             \
  X(C_GetSlotList)                 \
  X(C_GetSlotInfo)                 \
  X(C_GetTokenInfo)                \
  X(C_GetMechanismList)            \
  X(C_GetMechanismInfo)            \
  X(C_InitToken)                   \
  X(C_InitPIN)                     \
  X(C_SetPIN)                      \
  X(C_OpenSession)                 \
  X(C_CloseSession)                \
  X(C_CloseAllSessions)            \
  X(C_GetSessionInfo)              \
  X(C_GetOperationState)           \
  X(C_SetOperationState)           \
  X(C_Login)                       \
  X(C_Logout)                      \
  X(C_CreateObject)                \
  X(C_CopyObject)                  \
  X(C_DestroyObject)               \
  X(C_GetObjectSize)               \
  X(C_GetAttributeValue)           \
  X(C_SetAttributeValue)           \
  X(C_FindObjectsInit)             \
  X(C_FindObjects)                 \
  X(C_FindObjectsFinal)            \
  X(C_EncryptInit)                 \
  X(C_Encrypt)                     \
  X(C_EncryptUpdate)               \
  X(C_EncryptFinal)                \
  X(C_DecryptInit)                 \
  X(C_Decrypt)                     \
  X(C_DecryptUpdate)               \
  X(C_DecryptFinal)                \
  X(C_DigestInit)                  \
  X(C_Digest)                      \
  X(C_DigestUpdate)                \
  X(C_DigestKey)                   \
  X(C_DigestFinal)                 \
  X(C_SignInit)                    \
  X(C_Sign)                        \
  X(C_SignUpdate)                  \
  X(C_SignFinal)                   \
  X(C_SignRecoverInit)             \
  X(C_SignRecover)                 \
  X(C_VerifyInit)                  \
  X(C_Verify)                      \
  X(C_VerifyUpdate)                \
  X(C_VerifyFinal)                 \
  X(C_VerifyRecoverInit)           \
  X(C_VerifyRecover)               \
  X(C_DigestEncryptUpdate)         \
  X(C_DecryptDigestUpdate)         \
  X(C_SignEncryptUpdate)           \
  X(C_DecryptVerifyUpdate)         \
  X(C_GenerateKey)                 \
  X(C_GenerateKeyPair)             \
  X(C_WrapKey)                     \
  X(C_UnwrapKey)                   \
  X(C_DeriveKey)                   \
  X(C_SeedRandom)                  \
  X(C_GenerateRandom)              \
  X(C_GetFunctionStatus)           \
  X(C_CancelFunction)              \
  X(C_WaitForSlotEvent)

enum class Fn : std::size_t {
#define ORDAVIK_ENUM(name) name,
  ORDAVIK_FAULT_FUNCTIONS(ORDAVIK_ENUM)
#undef ORDAVIK_ENUM
      Count
};
constexpr std::size_t kFnCount = static_cast<std::size_t>(Fn::Count);

constexpr std::array<std::string_view, kFnCount> kNames = {
#define ORDAVIK_NAME(name) #name,
    ORDAVIK_FAULT_FUNCTIONS(ORDAVIK_NAME)
#undef ORDAVIK_NAME
};

// What a removed token does to a call.
enum class Scope { Library, Slot, Session, Cleanup };

Scope ScopeOf(Fn f) {
  switch (f) {
    case Fn::C_Initialize:
    case Fn::C_GetInfo:
    case Fn::C_GetFunctionList:
    case Fn::C_GetSlotList:
    case Fn::C_GetSlotInfo:
    case Fn::C_WaitForSlotEvent:
      return Scope::Library;
    case Fn::C_Finalize:
    case Fn::C_CloseSession:
    case Fn::C_CloseAllSessions:
      return Scope::Cleanup;
    case Fn::C_GetTokenInfo:
    case Fn::C_GetMechanismList:
    case Fn::C_GetMechanismInfo:
    case Fn::C_InitToken:
    case Fn::C_OpenSession:
      return Scope::Slot;
    default:
      return Scope::Session;
  }
}

int IndexOf(const char* name) {
  if (name == nullptr) return -1;
  for (std::size_t i = 0; i < kFnCount; ++i) {
    if (kNames[i] == name) return static_cast<int>(i);
  }
  return -1;
}

struct Rule {
  bool armed = false;
  bool firing = false;  // a sticky rule that has fired
  unsigned long remaining = 0;
  CK_RV rv = CKR_OK;
  bool sticky = false;
  bool after = false;  // forward first, then answer rv
};

// A call held until the test lets it go.
struct Hold {
  int function = -1;
  unsigned long remaining = 0;
  bool holding = false;  // a call is waiting now
  bool released = false;
};

struct State {
  std::mutex mutex;
  std::array<Rule, kFnCount> rules{};
  std::array<unsigned long, kFnCount> counts{};
  CK_FLAGS setFlags = 0;
  CK_FLAGS clearFlags = 0;
  long minPinLen = -1;  // ulMinPinLen reported in place of the target's; -1: the target's
  bool removed = false;
  bool dropArmed = false;
  bool dropped = false;
  unsigned long dropLeft = 0;
  bool requireLogin = false;
  // What a call that needs the login answers without it: CKR_USER_NOT_LOGGED_IN,
  // or CKR_SESSION_READ_ONLY as TPM tokens answer (with CKF_LOGIN_REQUIRED set).
  CK_RV loginAnswer = CKR_USER_NOT_LOGGED_IN;
  bool loggedIn = false;
  unsigned long sessions = 0;
  std::string padPin;
  Hold hold;
  std::condition_variable changed;  // hold taken or released
  // A call that first runs the test's callback on the calling thread.
  int hookFunction = -1;
  unsigned long hookRemaining = 0;
  void (*hook)(void*) = nullptr;
  void* hookContext = nullptr;
  // CKA_KEY_TYPE values read back as another type (a type the target
  // cannot hold presented over one it can).
  bool aliasKeyType = false;
  CK_KEY_TYPE aliasFrom = 0;
  CK_KEY_TYPE aliasTo = 0;
  // Every call since the last reset, in order (the first kCallLogSize).
  std::vector<int> callLog;
  // A call, counted over every function, that first or afterwards runs the
  // test's callback.
  unsigned long anyRemaining = 0;
  bool anyAfter = false;
  void (*anyHook)(void*) = nullptr;
  void* anyContext = nullptr;
  // A C_CreateObject whose answer names another object.
  unsigned long createRemaining = 0;
  CK_OBJECT_HANDLE createAnswer = 0;
  // A C_CreateObject that answers CKR_OK and keeps nothing.
  unsigned long keepNothingRemaining = 0;
  // Another token in a slot: calls on `swapSlot` reach `swapTarget`'s token,
  // which answers with the label and serial of the slot's own.
  bool swapped = false;
  CK_SLOT_ID swapSlot = 0;
  CK_SLOT_ID swapTarget = 0;
};

constexpr std::size_t kCallLogSize = 1 << 16;

State& TheState() {
  static State state;
  return state;
}

// The target is only set and cleared by C_Initialize and C_Finalize, which the
// caller may not run concurrently with other calls.
std::atomic<CK_FUNCTION_LIST*> gTarget{nullptr};
void* gTargetHandle = nullptr;
bool gMustFinalize = false;

const char* TargetPath() {
  const char* env = std::getenv("ORDAVIK_FAULT_TARGET");
  if (env != nullptr && *env != '\0') return env;
  return "/usr/lib/softhsm/libsofthsm2.so";
}

void ArmLocked(State& s, int index, unsigned long nth, CK_RV rv, bool sticky, bool after) {
  if (index < 0) return;
  Rule& r = s.rules[static_cast<std::size_t>(index)];
  r = Rule{};
  if (nth == 0) return;
  r.armed = true;
  r.remaining = nth;
  r.rv = rv;
  r.sticky = sticky;
  r.after = after;
}

void ReadPlanFromEnvironment() {
  const char* env = std::getenv("ORDAVIK_FAULT_PLAN");
  if (env == nullptr) return;
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string_view rest(env);
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    std::string entry(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    std::array<std::string, 4> field;
    std::size_t n = 0;
    std::size_t start = 0;
    while (n < field.size()) {
      const std::size_t colon = entry.find(':', start);
      field[n++] = entry.substr(start, colon - start);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (n < 3) continue;
    const unsigned long nth = std::strtoul(field[1].c_str(), nullptr, 0);
    const CK_RV rv = std::strtoul(field[2].c_str(), nullptr, 0);
    const bool sticky = n == 4 && (field[3] == "sticky" || field[3] == "1");
    const bool after = n == 4 && field[3] == "after";
    ArmLocked(s, IndexOf(field[0].c_str()), nth, rv, sticky, after);
  }
}

// ---------------------------------------------------------------- delay per call

// On a smart card or a forwarded token every call is a round trip; a fixed
// wait per call makes SoftHSM2 weigh a caller's calls as such a token would.
// Atomic and outside the state's lock, so that concurrent callers wait side
// by side, as they would on separate round trips.
std::atomic<unsigned long> gDelayUs{0};

void DelayCall() {
  const unsigned long us = gDelayUs.load(std::memory_order_relaxed);
  if (us != 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// The plan's "delay_us:<microseconds>" entry, if it has one.
void ReadDelayFromPlan() {
  const char* env = std::getenv("ORDAVIK_FAULT_PLAN");
  if (env == nullptr) return;
  constexpr std::string_view kKey = "delay_us:";
  std::string_view rest(env);
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    const std::string_view entry = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    if (entry.substr(0, kKey.size()) != kKey) continue;
    const std::string value(entry.substr(kKey.size()));
    gDelayUs.store(std::strtoul(value.c_str(), nullptr, 0));
  }
}

// The plan's "require_login:1" entry: creation and destruction want a login
// from the start, as ordavik_fault_require_login(1) has it, for a module a
// test starts in a process of its own.
void ReadLoginFromPlan() {
  const char* env = std::getenv("ORDAVIK_FAULT_PLAN");
  if (env == nullptr) return;
  const std::string_view plan(env);
  constexpr std::string_view kEntry = "require_login:1";
  for (std::size_t at = plan.find(kEntry); at != std::string_view::npos;
       at = plan.find(kEntry, at + 1)) {
    const std::size_t end = at + kEntry.size();
    if ((at == 0 || plan[at - 1] == ';') && (end == plan.size() || plan[end] == ';')) {
      State& s = TheState();
      std::lock_guard<std::mutex> lock(s.mutex);
      s.requireLogin = true;
      s.loginAnswer = CKR_USER_NOT_LOGGED_IN;
      return;
    }
  }
}

// ---------------------------------------------------------------- gate

// What the gate decided for one call.
struct Verdict {
  bool failNow = false;    // answer `rv` without forwarding
  bool failAfter = false;  // forward, then answer `rv` whatever the target said
  CK_RV rv = CKR_OK;
  void (*after)(void*) = nullptr;  // the test's callback, once the call is done
  void* afterContext = nullptr;
};

// Runs the callback a verdict carries for after the call, if any.
CK_RV Finish(const Verdict& v, CK_RV rv) {
  if (v.after != nullptr) v.after(v.afterContext);
  return rv;
}

// Blocks the calling thread while the call is the one the test holds.
void HoldIfAsked(State& s, std::size_t i, std::unique_lock<std::mutex>& lock) {
  Hold& h = s.hold;
  if (h.function != static_cast<int>(i) || h.remaining == 0 || --h.remaining != 0) return;
  h.holding = true;
  s.changed.notify_all();
  s.changed.wait(lock, [&h] { return h.released; });
  h = Hold{};
  s.changed.notify_all();
}

// Counts the call and decides whether a fault answers it instead of, or
// after, the target.
Verdict Gate(Fn f) {
  DelayCall();
  State& s = TheState();
  const std::size_t i = static_cast<std::size_t>(f);
  std::unique_lock<std::mutex> lock(s.mutex);
  ++s.counts[i];
  if (s.callLog.size() < kCallLogSize) s.callLog.push_back(static_cast<int>(i));
  HoldIfAsked(s, i, lock);
  if (s.hookFunction == static_cast<int>(i) && s.hookRemaining > 0 && --s.hookRemaining == 0) {
    void (*hook)(void*) = s.hook;
    void* context = s.hookContext;
    s.hookFunction = -1;
    // Unlocked: the callback may call into this module itself.
    lock.unlock();
    hook(context);
    lock.lock();
  }
  Verdict v;
  if (s.anyHook != nullptr && s.anyRemaining > 0 && --s.anyRemaining == 0) {
    void (*hook)(void*) = s.anyHook;
    void* context = s.anyContext;
    s.anyHook = nullptr;
    if (s.anyAfter) {
      v.after = hook;
      v.afterContext = context;
    } else {
      lock.unlock();
      hook(context);
      lock.lock();
    }
  }
  Rule& r = s.rules[i];
  if (r.armed) {
    if (r.firing || --r.remaining == 0) {
      v.rv = r.rv;
      (r.after ? v.failAfter : v.failNow) = true;
      if (r.sticky) {
        r.firing = true;
      } else {
        r = Rule{};
      }
      if (v.failNow) {
        lock.unlock();
        Finish(v, CKR_OK);
        v.after = nullptr;
        return v;
      }
    }
  }
  const Scope scope = ScopeOf(f);
  if (scope == Scope::Cleanup) return v;
  if (s.dropped) return {true, false, CKR_DEVICE_REMOVED};
  if (s.removed && scope != Scope::Library) {
    return {true, false, scope == Scope::Slot ? CKR_TOKEN_NOT_PRESENT : CKR_DEVICE_REMOVED};
  }
  if (s.dropArmed) {
    if (s.dropLeft == 0) {
      s.dropped = true;
      return {true, false, CKR_DEVICE_REMOVED};
    }
    --s.dropLeft;
  }
  return v;
}

CK_FUNCTION_LIST* Target() { return gTarget.load(); }

// The lies (below) where the entries above them call them.
void ReadLiesFromPlan();
void ResetLies();
void LieAboutSlotCount(CK_SLOT_ID* slots, CK_ULONG* count);
CK_RV LieAboutAttributes(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session,
                         CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attrs, CK_ULONG count, CK_RV rv);

// The generic entry: gate, then forward the call unchanged.
template <auto Member, Fn F>
struct Forward;

template <typename... A, CK_RV (*CK_FUNCTION_LIST::*Member)(A...), Fn F>
struct Forward<Member, F> {
  static CK_RV Call(A... args) {
    const Verdict v = Gate(F);
    if (v.failNow) return v.rv;
    CK_FUNCTION_LIST* target = Target();
    if (target == nullptr) return Finish(v, CKR_CRYPTOKI_NOT_INITIALIZED);
    const CK_RV real = (target->*Member)(args...);
    return Finish(v, v.failAfter ? v.rv : real);
  }
};

// The gate around an entry of this module's own that does more than forward.
template <auto Entry, Fn F>
struct Gated;

template <typename... A, CK_RV (*Entry)(A...), Fn F>
struct Gated<Entry, F> {
  static CK_RV Call(A... args) {
    const Verdict v = Gate(F);
    if (v.failNow) return v.rv;
    const CK_RV real = Entry(args...);
    return Finish(v, v.failAfter ? v.rv : real);
  }
};

CK_RV FmInitialize(void* args) {
  ReadPlanFromEnvironment();
  ReadDelayFromPlan();
  ReadLoginFromPlan();
  ReadLiesFromPlan();
  if (const Verdict v = Gate(Fn::C_Initialize); v.failNow) return v.rv;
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
  rv = gMustFinalize ? target->C_Finalize(reserved) : CKR_OK;
  gTarget.store(nullptr);
  dlclose(gTargetHandle);
  gTargetHandle = nullptr;
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.loggedIn = false;
  s.sessions = 0;
  return rv;
}

CK_FUNCTION_LIST gList{};

CK_RV FmGetFunctionList(CK_FUNCTION_LIST** list) {
  if (const Verdict v = Gate(Fn::C_GetFunctionList); v.failNow) return v.rv;
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &gList;
  return CKR_OK;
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

CK_RV FmLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG pinLen) {
  CK_RV rv = CKR_OK;
  CK_FUNCTION_LIST* target = Target();
  if (target == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  std::string padPin;
  {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (user == CKU_USER && (s.setFlags & CKF_USER_PIN_LOCKED) != 0) return CKR_PIN_LOCKED;
    padPin = s.padPin;
  }
  if (pin == nullptr) {
    if (padPin.empty()) return CKR_PIN_INCORRECT;
    rv = target->C_Login(session, user, reinterpret_cast<CK_UTF8CHAR*>(padPin.data()),
                         padPin.size());
  } else {
    rv = target->C_Login(session, user, pin, pinLen);
  }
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

// ---- lies: answers a module that cannot be trusted gives ----------------------
//
// Unlike the faults above, these answer calls wrongly rather than failing
// them: counts and lengths a caller must not believe. Each is set through its
// control function (faultmod.h) or an ORDAVIK_FAULT_PLAN entry:
//   lie.find-overcount:<extra>   C_FindObjects says it gave `extra` handles more
//                                than asked for (it writes only those asked for)
//   lie.find-endless:<full|one>  C_FindObjects never ends: a full batch of new
//                                handles every time, or one handle every time
//                                (the first of what the target gives, and once
//                                it gives none, the last such one again)
//   lie.slot-count:<n>           C_GetSlotList's size query answers n slots
//   lie.slot-appears:<times>     the next `times` size queries answer one slot
//                                fewer than there are (a slot appears before
//                                the fill, which gives CKR_BUFFER_TOO_SMALL)
//   lie.attribute:<label>:<type>:<length>:<fill|announce>
//                                for the objects labelled <label>, attribute
//                                <type> as ordavik_fault_attribute_lie says

struct Lies {
  std::mutex mutex;
  unsigned long findExtra = 0;
  int endlessFind = 0;  // 1: full batches of new handles, 2: one handle for ever
  CK_OBJECT_HANDLE nextInvented = 0x40000000;  // the full batches' handles
  // Per session, the handle the one-handle lie gives once the target is done.
  std::vector<std::pair<CK_SESSION_HANDLE, CK_OBJECT_HANDLE>> lastGiven;
  bool slotCountSet = false;
  CK_ULONG slotCount = 0;
  unsigned long slotAppears = 0;
  int attributeMode = 0;  // 1: fill, 2: announce
  std::string attributeLabel;
  CK_ATTRIBUTE_TYPE attributeType = 0;
  CK_ULONG attributeLength = 0;
};

Lies& TheLies() {
  static Lies lies;
  return lies;
}

void ResetLies() {
  Lies& l = TheLies();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.findExtra = 0;
  l.endlessFind = 0;
  l.lastGiven.clear();
  l.slotCountSet = false;
  l.slotAppears = 0;
  l.attributeMode = 0;
}

void SetAttributeLie(const char* label, unsigned long type, unsigned long length, int mode) {
  Lies& l = TheLies();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.attributeMode = label != nullptr ? mode : 0;
  l.attributeLabel = label != nullptr ? label : "";
  l.attributeType = type;
  l.attributeLength = length;
}

// The lie.* entries of ORDAVIK_FAULT_PLAN (the fault entries are read by
// ReadPlanFromEnvironment, which passes these by).
void ReadLiesFromPlan() {
  const char* env = std::getenv("ORDAVIK_FAULT_PLAN");
  if (env == nullptr) return;
  std::string_view rest(env);
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    const std::string entry(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    std::vector<std::string> field;
    for (std::size_t start = 0;;) {
      const std::size_t colon = entry.find(':', start);
      field.push_back(entry.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    const auto number = [&](std::size_t i) {
      return i < field.size() ? std::strtoul(field[i].c_str(), nullptr, 0) : 0UL;
    };
    Lies& l = TheLies();
    if (field[0] == "lie.attribute" && field.size() == 5) {
      SetAttributeLie(field[1].c_str(), number(2), number(3), field[4] == "announce" ? 2 : 1);
      continue;
    }
    std::lock_guard<std::mutex> lock(l.mutex);
    if (field[0] == "lie.find-overcount") {
      l.findExtra = number(1);
    } else if (field[0] == "lie.find-endless" && field.size() == 2) {
      l.endlessFind = field[1] == "full" ? 1 : field[1] == "one" ? 2 : 0;
    } else if (field[0] == "lie.slot-count") {
      l.slotCountSet = true;
      l.slotCount = number(1);
    } else if (field[0] == "lie.slot-appears") {
      l.slotAppears = number(1);
    }
  }
}

// C_GetSlotList's size query (slots == nullptr) as the slot lies answer it;
// `count` holds the target's answer.
void LieAboutSlotCount(CK_SLOT_ID* slots, CK_ULONG* count) {
  if (slots != nullptr || count == nullptr) return;
  Lies& l = TheLies();
  std::lock_guard<std::mutex> lock(l.mutex);
  if (l.slotCountSet) {
    *count = l.slotCount;
  } else if (l.slotAppears > 0 && *count > 0) {
    --l.slotAppears;
    --*count;
  }
}

// C_FindObjects after the target answered `rv`, as the find lies answer it.
CK_RV LieAboutFind(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG max,
                   CK_ULONG* count, CK_RV rv) {
  if (rv != CKR_OK || objects == nullptr || count == nullptr) return rv;
  Lies& l = TheLies();
  std::lock_guard<std::mutex> lock(l.mutex);
  if (l.endlessFind == 1) {
    for (CK_ULONG i = 0; i < max; ++i) objects[i] = l.nextInvented++;
    *count = max;
  } else if (l.endlessFind == 2 && max > 0) {
    auto it = std::find_if(l.lastGiven.begin(), l.lastGiven.end(),
                           [session](const auto& f) { return f.first == session; });
    if (*count > 0) {
      if (it == l.lastGiven.end()) it = l.lastGiven.emplace(l.lastGiven.end(), session, 0);
      it->second = objects[0];
    }
    if (it != l.lastGiven.end()) {
      objects[0] = it->second;
      *count = 1;
    }
  }
  if (l.findExtra > 0) *count = max + l.findExtra;
  return rv;
}

// C_GetAttributeValue after the target answered `rv`, as the attribute lie
// answers it for an object with the lie's label.
CK_RV LieAboutAttributes(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session,
                         CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attrs, CK_ULONG count, CK_RV rv) {
  Lies& l = TheLies();
  std::unique_lock<std::mutex> lock(l.mutex);
  if (l.attributeMode == 0) return rv;
  const int mode = l.attributeMode;
  const std::string label = l.attributeLabel;
  const CK_ATTRIBUTE_TYPE type = l.attributeType;
  const CK_ULONG length = l.attributeLength;
  lock.unlock();
  bool asked = false;
  for (CK_ULONG i = 0; i < count; ++i) asked = asked || attrs[i].type == type;
  if (!asked) return rv;
  std::array<char, 256> buffer{};
  CK_ATTRIBUTE probe{CKA_LABEL, buffer.data(), buffer.size()};
  if (target->C_GetAttributeValue(session, object, &probe, 1) != CKR_OK ||
      std::string(buffer.data(), probe.ulValueLen) != label) {
    return rv;
  }
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& a = attrs[i];
    if (a.type != type) continue;
    if (mode == 1 && a.pValue != nullptr) {
      a.ulValueLen = length;
      rv = CKR_OK;
    } else if (mode == 2 && a.pValue == nullptr) {
      a.ulValueLen = length;
      if (rv == CKR_ATTRIBUTE_TYPE_INVALID) rv = CKR_OK;
    } else if (mode == 2) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    }
  }
  return rv;
}

CK_RV FmFindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG max,
                    CK_ULONG* count) {
  CK_FUNCTION_LIST* target = Target();
  if (target == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return LieAboutFind(session, objects, max, count,
                      target->C_FindObjects(session, objects, max, count));
}

// The entries of the function list the lies answer.
void AddLies(CK_FUNCTION_LIST& list) {
  list.C_FindObjects = &Gated<&FmFindObjects, Fn::C_FindObjects>::Call;
}

// ---- searches that ignore what they were asked ----
// Kept apart from State: one setting, read on every C_FindObjectsInit.
// 0: honest; 1: the template's CKA_ID is left out; 2: the whole template is.
std::atomic<int> gSearchLie{0};

CK_RV FmFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* query, CK_ULONG count) {
  CK_FUNCTION_LIST* target = Target();
  if (target == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const int lie = gSearchLie.load();
  if (lie == 2) return target->C_FindObjectsInit(session, nullptr, 0);
  if (lie != 1 || query == nullptr) return target->C_FindObjectsInit(session, query, count);
  std::vector<CK_ATTRIBUTE> kept;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (query[i].type != CKA_ID) kept.push_back(query[i]);
  }
  return target->C_FindObjectsInit(session, kept.empty() ? nullptr : kept.data(),
                                   static_cast<CK_ULONG>(kept.size()));
}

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

}  // namespace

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

__attribute__((visibility("default"))) void ordavik_fault_reset(void) {
  gDelayUs.store(0);
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.rules.fill(Rule{});
  s.counts.fill(0);
  s.setFlags = 0;
  s.clearFlags = 0;
  s.minPinLen = -1;
  s.removed = false;
  s.dropArmed = false;
  s.dropped = false;
  s.dropLeft = 0;
  s.requireLogin = false;
  s.loginAnswer = CKR_USER_NOT_LOGGED_IN;
  s.padPin.clear();
  s.hookFunction = -1;
  s.aliasKeyType = false;
  s.callLog.clear();
  s.anyRemaining = 0;
  s.anyHook = nullptr;
  s.createRemaining = 0;
  s.keepNothingRemaining = 0;
  s.swapped = false;
  ResetLies();
  gSearchLie.store(0);
  // A held call is let go rather than left blocked for ever.
  if (s.hold.holding) {
    s.hold.released = true;
  } else {
    s.hold = Hold{};
  }
  s.changed.notify_all();
}

__attribute__((visibility("default"))) void ordavik_fault_fail_call(const char* function,
                                                                    unsigned long nth,
                                                                    unsigned long rv, int sticky) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  ArmLocked(s, IndexOf(function), nth, rv, sticky != 0, false);
}

__attribute__((visibility("default"))) void ordavik_fault_fail_after(const char* function,
                                                                     unsigned long nth,
                                                                     unsigned long rv) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  ArmLocked(s, IndexOf(function), nth, rv, false, true);
}

__attribute__((visibility("default"))) void ordavik_fault_hold(const char* function,
                                                               unsigned long nth) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.hold = Hold{};
  s.hold.function = IndexOf(function);
  s.hold.remaining = nth;
}

__attribute__((visibility("default"))) void ordavik_fault_on_call(const char* function,
                                                                  unsigned long nth,
                                                                  void (*callback)(void*),
                                                                  void* context) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.hookFunction = callback != nullptr ? IndexOf(function) : -1;
  s.hookRemaining = nth;
  s.hook = callback;
  s.hookContext = context;
}

__attribute__((visibility("default"))) void ordavik_fault_key_type_alias(unsigned long from,
                                                                         unsigned long to) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.aliasKeyType = from != to;
  s.aliasFrom = from;
  s.aliasTo = to;
}

__attribute__((visibility("default"))) int ordavik_fault_wait_held(unsigned long milliseconds) {
  State& s = TheState();
  std::unique_lock<std::mutex> lock(s.mutex);
  return s.changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [&s] { return s.hold.holding; })
             ? 1
             : 0;
}

__attribute__((visibility("default"))) void ordavik_fault_release(void) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.hold.holding) {
    s.hold.released = true;
  } else {
    s.hold = Hold{};
  }
  s.changed.notify_all();
}

__attribute__((visibility("default"))) void ordavik_fault_token_flags(unsigned long set,
                                                                      unsigned long clear) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.setFlags = set;
  s.clearFlags = clear;
}

__attribute__((visibility("default"))) void ordavik_fault_min_pin_len(long length) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.minPinLen = length < 0 ? -1 : length;
}

__attribute__((visibility("default"))) void ordavik_fault_remove_token(int removed) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.removed = removed != 0;
}

__attribute__((visibility("default"))) void ordavik_fault_drop_after(unsigned long calls) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.dropArmed = true;
  s.dropped = false;
  s.dropLeft = calls;
}

__attribute__((visibility("default"))) void ordavik_fault_require_login(int on) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.requireLogin = on != 0;
  s.loginAnswer = CKR_USER_NOT_LOGGED_IN;
}

__attribute__((visibility("default"))) void ordavik_fault_require_login_read_only(int on) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.requireLogin = on != 0;
  s.loginAnswer = CKR_SESSION_READ_ONLY;
}

__attribute__((visibility("default"))) unsigned long ordavik_fault_call_count(
    const char* function) {
  const int index = IndexOf(function);
  if (index < 0) return 0;
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.counts[static_cast<std::size_t>(index)];
}

__attribute__((visibility("default"))) void ordavik_fault_on_nth_call(unsigned long nth, int after,
                                                                      void (*callback)(void*),
                                                                      void* context) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.anyRemaining = callback != nullptr ? nth : 0;
  s.anyAfter = after != 0;
  s.anyHook = callback;
  s.anyContext = context;
}

__attribute__((visibility("default"))) const char* ordavik_fault_call_name(unsigned long nth) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (nth == 0 || nth > s.callLog.size()) return nullptr;
  return kNames[static_cast<std::size_t>(s.callLog[nth - 1])].data();
}

__attribute__((visibility("default"))) unsigned long ordavik_fault_call_total(void) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  unsigned long total = 0;
  for (const unsigned long n : s.counts) total += n;
  return total;
}

__attribute__((visibility("default"))) void ordavik_fault_create_answers(unsigned long nth,
                                                                         unsigned long handle) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.createRemaining = nth;
  s.createAnswer = handle;
}

__attribute__((visibility("default"))) void ordavik_fault_create_keeps_nothing(unsigned long nth) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.keepNothingRemaining = nth;
}

__attribute__((visibility("default"))) void ordavik_fault_swap_token(int on, unsigned long slot,
                                                                     unsigned long replacement) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.swapped = on != 0;
  s.swapSlot = slot;
  s.swapTarget = replacement;
}

__attribute__((visibility("default"))) void ordavik_fault_pad_pin(const char* pin) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.padPin = pin == nullptr ? "" : pin;
}

// ---------------------------------------------------------------- delay per call

__attribute__((visibility("default"))) void ordavik_fault_delay_us(unsigned long microseconds) {
  gDelayUs.store(microseconds);
}

// ---- lies (see the block of that name above) ----------------------------------

__attribute__((visibility("default"))) void ordavik_fault_find_overcount(unsigned long extra) {
  Lies& l = TheLies();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.findExtra = extra;
}

__attribute__((visibility("default"))) void ordavik_fault_find_endless(int mode) {
  Lies& l = TheLies();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.endlessFind = mode;
  l.lastGiven.clear();
}

__attribute__((visibility("default"))) void ordavik_fault_slot_count(int set, unsigned long count) {
  Lies& l = TheLies();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.slotCountSet = set != 0;
  l.slotCount = count;
}

__attribute__((visibility("default"))) void ordavik_fault_slot_appears(unsigned long times) {
  Lies& l = TheLies();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.slotAppears = times;
}

__attribute__((visibility("default"))) void ordavik_fault_attribute_lie(const char* label,
                                                                        unsigned long type,
                                                                        unsigned long length,
                                                                        int mode) {
  SetAttributeLie(label, type, length, mode);
}

// ---- searches that ignore what they were asked ----

__attribute__((visibility("default"))) void ordavik_fault_search_ignores(int what) {
  gSearchLie.store(what == 1 || what == 2 ? what : 0);
}

}  // extern "C"
