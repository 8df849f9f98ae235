// SPDX-License-Identifier: Apache-2.0
// Control surface of the test pass-through PKCS#11 module (faultmod.so).
//
// The module forwards every call to the module named by ORDAVIK_FAULT_TARGET
// (SoftHSM2 by default) and, as a test asks, fails chosen calls. Tests reach
// these functions through FaultControl (below), which finds the loaded module
// with dlopen(RTLD_NOLOAD); the same settings can be given before loading in
// ORDAVIK_FAULT_PLAN (see faultmod.cpp).
#pragma once

#include <string>

extern "C" {
// Clears every fault and counter.
void ordavik_fault_reset(void);
// Fails the nth call (1 = the next one) of `function` ("C_FindObjectsInit", ...)
// from now on with `rv`; with `sticky` every call from that one on fails.
void ordavik_fault_fail_call(const char* function, unsigned long nth, unsigned long rv, int sticky);
// (rv CKR_OK answers success without forwarding: a C_DestroyObject that says
// it destroyed the object and left it there.)
// Lets the nth call of `function` reach the target and then answers `rv`
// instead of the target's result: the token did the work, the caller is told
// it failed.
void ordavik_fault_fail_after(const char* function, unsigned long nth, unsigned long rv);
// Holds the nth call of `function` (before it is forwarded or failed) until
// ordavik_fault_release: the calling thread blocks. One hold at a time.
void ordavik_fault_hold(const char* function, unsigned long nth);
// Runs callback(context) on the calling thread when the nth call of
// `function` arrives, before it is forwarded or failed, with no lock of the
// module held (the callback may call the module). A null callback clears it.
void ordavik_fault_on_call(const char* function, unsigned long nth, void (*callback)(void*),
                           void* context);
// Runs callback(context) on the calling thread at the nth call (1 = the next
// one) of any function, counted over all of them: before it is forwarded or
// failed (after == 0), or once it has been forwarded or failed by a rule of
// ordavik_fault_fail_call (after != 0); no lock of the module is held. The
// callback's own calls are counted but fire nothing. A null callback clears it.
void ordavik_fault_on_nth_call(unsigned long nth, int after, void (*callback)(void*),
                               void* context);
// The name of the nth call ("C_FindObjects") since the last reset (the first
// 65536 are kept), or nullptr when there was none. Owned by the module.
const char* ordavik_fault_call_name(unsigned long nth);
// Calls of every function since the last reset.
unsigned long ordavik_fault_call_total(void);
// The nth C_CreateObject from now on is forwarded, and when the target made
// the object, answers `handle` in its place: a module that names another
// object (a certificate already there, a key) as the one it created.
void ordavik_fault_create_answers(unsigned long nth, unsigned long handle);
// The nth C_CreateObject from now on is forwarded and, when the target made
// the object, the object is destroyed again before CKR_OK and its handle are
// answered: a token that says it stored what it did not keep (SoftHSM2 on a
// full file system).
void ordavik_fault_create_keeps_nothing(unsigned long nth);
// on != 0: C_GetTokenInfo and C_OpenSession on `slot` reach the token in
// `replacement`, which answers with the label and serial of `slot`'s own
// token: another token with the same label and serial put in the slot.
void ordavik_fault_swap_token(int on, unsigned long slot, unsigned long replacement);
// From now on, every CKA_KEY_TYPE read back as `from` is answered as `to`:
// a key type the target cannot hold presented over one it can. from == to
// turns it off.
void ordavik_fault_key_type_alias(unsigned long from, unsigned long to);
// 1 once a call is held, 0 when none was within `milliseconds`.
int ordavik_fault_wait_held(unsigned long milliseconds);
// Lets the held call go on (or cancels a hold that has not fired yet).
void ordavik_fault_release(void);
// Token flags added to / removed from C_GetTokenInfo's answer
// (CKF_WRITE_PROTECTED, CKF_USER_PIN_LOCKED, CKF_PROTECTED_AUTHENTICATION_PATH...).
void ordavik_fault_token_flags(unsigned long set, unsigned long clear);
// C_GetTokenInfo answers `length` as ulMinPinLen (a token that takes an empty
// PIN: 0); a negative length gives the target's own again.
void ordavik_fault_min_pin_len(long length);
// removed != 0: every slot reports no token and token calls give
// CKR_DEVICE_REMOVED / CKR_TOKEN_NOT_PRESENT.
void ordavik_fault_remove_token(int removed);
// After `calls` more forwarded calls, every call fails with CKR_DEVICE_REMOVED.
void ordavik_fault_drop_after(unsigned long calls);
// on != 0: object creation and destruction give CKR_USER_NOT_LOGGED_IN until
// a C_Login with the token's real user PIN succeeds (C_Login is forwarded).
void ordavik_fault_require_login(int on);
// The same as a TPM token (tpm2-pkcs11) shows it: while on, C_GetTokenInfo
// adds CKF_LOGIN_REQUIRED, and creation and destruction give
// CKR_SESSION_READ_ONLY, even on a read-write session, until the user logs in.
void ordavik_fault_require_login_read_only(int on);
// Calls of `function` forwarded or failed since the last reset.
unsigned long ordavik_fault_call_count(const char* function);
// PIN used when C_Login comes without one (a PIN pad token, with
// CKF_PROTECTED_AUTHENTICATION_PATH set through ordavik_fault_token_flags);
// nullptr or "" makes such a login fail with CKR_PIN_INCORRECT.
void ordavik_fault_pad_pin(const char* pin);

// Every call from now on (C_GetFunctionList and C_Initialize included) first
// waits `microseconds`, as on a token where each call is a round trip; 0
// turns it off, as does ordavik_fault_reset. The plan's "delay_us:<n>" entry
// sets it at C_Initialize.
void ordavik_fault_delay_us(unsigned long microseconds);

// Lies: calls answered wrongly rather than failed (faultmod.cpp lists their
// ORDAVIK_FAULT_PLAN entries). ordavik_fault_reset clears them too.
// C_FindObjects answers a count `extra` above the maximum asked for, though
// it writes only the handles asked for; 0 turns it off.
void ordavik_fault_find_overcount(unsigned long extra);
// C_FindObjects never says a search is over: mode 1 answers every call with
// a full batch of new handles no object has, mode 2 with one handle (the
// first the target gives, and once it gives none, the last such one again);
// 0 turns it off.
void ordavik_fault_find_endless(int mode);
// With set != 0, C_GetSlotList's size query answers `count` slots (the fill
// still gives the real ones); set == 0 turns it off.
void ordavik_fault_slot_count(int set, unsigned long count);
// The next `times` size queries of C_GetSlotList answer one slot fewer than
// there are, so that the fill that follows meets a slot that "appeared" and
// answers CKR_BUFFER_TOO_SMALL.
void ordavik_fault_slot_appears(unsigned long times);
// For objects whose CKA_LABEL is `label`, C_GetAttributeValue answers
// attribute `type` wrongly: mode 1 (fill) answers a read with a buffer
// CKR_OK with `length` as its length, whatever the buffer; mode 2 (announce)
// answers a size query `length` and a read with a buffer
// CKR_BUFFER_TOO_SMALL (CK_UNAVAILABLE_INFORMATION as its length), as for a
// value that long; mode 0 or a null label turns it off.
void ordavik_fault_attribute_lie(const char* label, unsigned long type, unsigned long length,
                                 int mode);

// ---- searches that ignore what they were asked ----
// What C_FindObjectsInit passes on to the target from now on: the caller's
// template (0, an honest module), the template without its CKA_ID (1), or no
// template at all (2: the search lists every object the session sees).
// Cleared by ordavik_fault_reset.
void ordavik_fault_search_ignores(int what);
}

namespace ordavik::testkit {
// Resolves the control functions of the already-loaded module; throws
// std::runtime_error when the module is not loaded in this process. Holds a
// reference on the module, so its state survives the crypt layer
// releasing it while this object lives.
struct FaultControl {
  FaultControl();
  ~FaultControl();
  FaultControl(const FaultControl& other);
  FaultControl& operator=(const FaultControl& other);
  void PadPin(const std::string& pin) const;
  void Reset() const;
  void FailCall(const std::string& function, unsigned long nth, unsigned long rv,
                bool sticky = false) const;
  void FailAfter(const std::string& function, unsigned long nth, unsigned long rv) const;
  void Hold(const std::string& function, unsigned long nth) const;
  bool WaitHeld(unsigned long milliseconds) const;
  void KeyTypeAlias(unsigned long from, unsigned long to) const;
  // `callback` must outlive the call it waits for (or a Reset).
  void OnCall(const std::string& function, unsigned long nth, void (*callback)(void*),
              void* context) const;
  void Release() const;
  void OnNthCall(unsigned long nth, bool after, void (*callback)(void*), void* context) const;
  // "" when there was no nth call.
  std::string CallName(unsigned long nth) const;
  unsigned long CallTotal() const;
  void CreateAnswers(unsigned long nth, unsigned long handle) const;
  void CreateKeepsNothing(unsigned long nth) const;
  void SwapToken(bool on, unsigned long slot, unsigned long replacement) const;
  void TokenFlags(unsigned long set, unsigned long clear) const;
  void MinPinLength(long length) const;
  void RemoveToken(bool removed) const;
  void DropAfter(unsigned long calls) const;
  void RequireLogin(bool on) const;
  void RequireLoginReadOnly(bool on) const;
  unsigned long CallCount(const std::string& function) const;

  void DelayUs(unsigned long microseconds) const;

  // The lies of faultmod.h, by name.
  enum class EndlessFind { Off = 0, FullBatches = 1, OneHandle = 2 };
  enum class AttributeLie { Off = 0, Fill = 1, Announce = 2 };
  void FindOvercount(unsigned long extra) const;
  void FindEndless(EndlessFind mode) const;
  void SlotCount(bool set, unsigned long count) const;
  void SlotAppears(unsigned long times) const;
  void LieAboutAttribute(const std::string& label, unsigned long type, unsigned long length,
                         AttributeLie mode) const;

  // What a lying search leaves out of the caller's template.
  enum class SearchLie { None = 0, IgnoresId = 1, IgnoresTemplate = 2 };
  void SearchIgnores(SearchLie what) const;

 private:
  void* handle_ = nullptr;
};
}  // namespace ordavik::testkit
