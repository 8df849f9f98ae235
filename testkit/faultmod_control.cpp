// SPDX-License-Identifier: Apache-2.0
// The fault module's control functions (faultmod.h): what a test sets, asks
// and resets, exported by name for the test to find with dlsym.
#include <cstring>
#include <mutex>

#include "testkit/faultmod.h"
#include "testkit/faultmod_state.h"

using namespace ordavik::faultmod;

extern "C" {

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
