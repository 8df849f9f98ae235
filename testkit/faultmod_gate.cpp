// SPDX-License-Identifier: Apache-2.0
// The fault module's gate: every call counted and logged, held, hooked or
// failed as the test asked, and the plan a module started in a process of
// its own reads at C_Initialize.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "testkit/faultmod_state.h"

namespace ordavik::faultmod {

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

State& TheState() {
  static State state;
  return state;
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

// Runs the callback a decision carries for after the call, if any.
CK_RV Finish(const GateDecision& v, CK_RV rv) {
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
GateDecision Gate(Fn f) {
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
  GateDecision v;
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

}  // namespace ordavik::faultmod
