// SPDX-License-Identifier: Apache-2.0
// What the fault module's files share: its functions by name, the state of
// the faults a test sets, the gate every call passes, the entries the lies
// give, and the function list. Only the fault module's own files include it.
#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ordavik::faultmod {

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
inline constexpr std::size_t kFnCount = static_cast<std::size_t>(Fn::Count);

inline constexpr std::array<std::string_view, kFnCount> kNames = {
#define ORDAVIK_NAME(name) #name,
    ORDAVIK_FAULT_FUNCTIONS(ORDAVIK_NAME)
#undef ORDAVIK_NAME
};

// The index of the function named `name` in Fn; -1 for no such function.
int IndexOf(const char* name);

// ---------------------------------------------------------------- state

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

// The calls the state's log keeps, from the last reset on.
inline constexpr std::size_t kCallLogSize = 1 << 16;

// The faults' state, one per loaded copy of the module.
State& TheState();

// Sets the failure rule of function `index` (-1: none, nothing is set) under
// the state's lock: the nth call answers `rv`; `sticky` ones keep answering
// it, `after` ones forward the call first. nth 0 clears the rule.
void ArmLocked(State& s, int index, unsigned long nth, CK_RV rv, bool sticky, bool after);

// The entries of ORDAVIK_FAULT_PLAN, read at every C_Initialize: the failure
// rules, the delay, the login requirement and (in the lies' file) the lies.
void ReadPlanFromEnvironment();
void ReadDelayFromPlan();
void ReadLoginFromPlan();
void ReadLiesFromPlan();

// The wait before every call, in microseconds (0: none).
extern std::atomic<unsigned long> gDelayUs;

// ---------------------------------------------------------------- gate

// What the gate decided for one call.
struct GateDecision {
  bool failNow = false;    // answer `rv` without forwarding
  bool failAfter = false;  // forward, then answer `rv` whatever the target said
  CK_RV rv = CKR_OK;
  void (*after)(void*) = nullptr;  // the test's callback, once the call is done
  void* afterContext = nullptr;
};

// Counts the call and decides whether a fault answers it instead of, or
// after, the target.
GateDecision Gate(Fn f);

// Runs the callback a decision carries for after the call, if any; returns
// `rv`.
CK_RV Finish(const GateDecision& v, CK_RV rv);

// The target module's function list while it is initialised, else null.
extern std::atomic<CK_FUNCTION_LIST*> gTarget;
inline CK_FUNCTION_LIST* Target() { return gTarget.load(); }

// The generic entry: gate, then forward the call unchanged.
template <auto Member, Fn F>
struct Forward;

template <typename... A, CK_RV (*CK_FUNCTION_LIST::*Member)(A...), Fn F>
struct Forward<Member, F> {
  static CK_RV Call(A... args) {
    const GateDecision v = Gate(F);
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
    const GateDecision v = Gate(F);
    if (v.failNow) return v.rv;
    const CK_RV real = Entry(args...);
    return Finish(v, v.failAfter ? v.rv : real);
  }
};

// ---------------------------------------------------------------- lies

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

Lies& TheLies();
void ResetLies();
// The attribute lie for the objects labelled `label` (null: none).
void SetAttributeLie(const char* label, unsigned long type, unsigned long length, int mode);
// C_GetSlotList's size query as the slot lies answer it.
void LieAboutSlotCount(CK_SLOT_ID* slots, CK_ULONG* count);
// C_GetAttributeValue after the target answered `rv`, as the attribute lie
// answers it.
CK_RV LieAboutAttributes(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session,
                         CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attrs, CK_ULONG count, CK_RV rv);
// The entries of the function list the lies answer (C_FindObjects).
void AddLies(CK_FUNCTION_LIST& list);

// A search that ignores what it was asked: 0 honest; 1 the template's CKA_ID
// is left out; 2 the whole template is.
extern std::atomic<int> gSearchLie;
CK_RV FmFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* query, CK_ULONG count);

// ---------------------------------------------------------------- the list

// The module's function list, made once when it is first asked for.
extern CK_FUNCTION_LIST gList;
CK_FUNCTION_LIST MakeList();
void LeaveOutMissing(CK_FUNCTION_LIST& list);
CK_RV FmGetFunctionList(CK_FUNCTION_LIST** list);

}  // namespace ordavik::faultmod
