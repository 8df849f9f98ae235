// SPDX-License-Identifier: Apache-2.0
#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "testkit/faultmod.h"
#include "testkit/token.h"

namespace ordavik::testkit {

namespace {

void* OpenLoaded() {
  // RTLD_NOLOAD: only the copy p11-kit already loaded carries the state the
  // test wants to steer; loading a second one would be useless.
  void* handle = dlopen(FaultModulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  // With RTLD_NOLOAD a null handle means the module isn't resident yet. A successful call still
  // adds a reference, which is why the destructor has to close it.
  if (handle == nullptr) {
    throw std::runtime_error("the fault module is not loaded in this process: " +
                             FaultModulePath());
  }
  return handle;
}

template <typename F>
F Resolve(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  // A misspelt or removed export throws here with its name instead of being called through a null
  // pointer.
  if (symbol == nullptr) throw std::runtime_error(std::string("fault module lacks ") + name);
  return reinterpret_cast<F>(symbol);
}

}  // namespace

FaultControl::FaultControl() : handle_(OpenLoaded()) {}

FaultControl::~FaultControl() {
  if (handle_ != nullptr) dlclose(handle_);
}

// The copy takes a reference of its own, so that two destructors don't close the same one.
FaultControl::FaultControl(const FaultControl& other) : handle_(nullptr) {
  if (other.handle_ != nullptr) handle_ = OpenLoaded();
}

FaultControl& FaultControl::operator=(const FaultControl& other) {
  if (this != &other) {
    // The new reference is taken before the old one is closed: if OpenLoaded throws, this object
    // keeps its handle, and the module isn't unloaded between the two steps.
    void* fresh = other.handle_ != nullptr ? OpenLoaded() : nullptr;
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = fresh;
  }
  return *this;
}

void FaultControl::Reset() const { Resolve<void (*)()>(handle_, "ordavik_fault_reset")(); }

void FaultControl::FailCall(const std::string& function, unsigned long nth, unsigned long rv,
                            bool sticky) const {
  // The flag crosses the C boundary as an int, 1 or 0, since the exported functions take no bool.
  Resolve<void (*)(const char*, unsigned long, unsigned long, int)>(
      handle_, "ordavik_fault_fail_call")(function.c_str(), nth, rv, sticky ? 1 : 0);
}

void FaultControl::FailAfter(const std::string& function, unsigned long nth,
                             unsigned long rv) const {
  Resolve<void (*)(const char*, unsigned long, unsigned long)>(handle_, "ordavik_fault_fail_after")(
      function.c_str(), nth, rv);
}

void FaultControl::Hold(const std::string& function, unsigned long nth) const {
  Resolve<void (*)(const char*, unsigned long)>(handle_, "ordavik_fault_hold")(function.c_str(),
                                                                               nth);
}

// False means the time ran out before a call was held.
bool FaultControl::WaitHeld(unsigned long milliseconds) const {
  return Resolve<int (*)(unsigned long)>(handle_, "ordavik_fault_wait_held")(milliseconds) != 0;
}

// The module stores both pointers as they are, so whatever context points to must outlive the call
// that runs the callback.
void FaultControl::OnNthCall(unsigned long nth, bool after, void (*callback)(void*),
                             void* context) const {
  Resolve<void (*)(unsigned long, int, void (*)(void*), void*)>(
      handle_, "ordavik_fault_on_nth_call")(nth, after ? 1 : 0, callback, context);
}

std::string FaultControl::CallName(unsigned long nth) const {
  const char* name =
      Resolve<const char* (*)(unsigned long)>(handle_, "ordavik_fault_call_name")(nth);
  // The module answers null for 0 and for a position past its log. A std::string can't be built
  // from null, so that becomes an empty name.
  return name != nullptr ? name : "";
}

unsigned long FaultControl::CallTotal() const {
  return Resolve<unsigned long (*)()>(handle_, "ordavik_fault_call_total")();
}

void FaultControl::CreateAnswers(unsigned long nth, unsigned long handle) const {
  Resolve<void (*)(unsigned long, unsigned long)>(handle_, "ordavik_fault_create_answers")(nth,
                                                                                           handle);
}

void FaultControl::CreateKeepsNothing(unsigned long nth) const {
  Resolve<void (*)(unsigned long)>(handle_, "ordavik_fault_create_keeps_nothing")(nth);
}

void FaultControl::SwapToken(bool on, unsigned long slot, unsigned long replacement) const {
  Resolve<void (*)(int, unsigned long, unsigned long)>(handle_, "ordavik_fault_swap_token")(
      on ? 1 : 0, slot, replacement);
}

void FaultControl::OnCall(const std::string& function, unsigned long nth, void (*callback)(void*),
                          void* context) const {
  Resolve<void (*)(const char*, unsigned long, void (*)(void*), void*)>(
      handle_, "ordavik_fault_on_call")(function.c_str(), nth, callback, context);
}

void FaultControl::KeyTypeAlias(unsigned long from, unsigned long to) const {
  Resolve<void (*)(unsigned long, unsigned long)>(handle_, "ordavik_fault_key_type_alias")(from,
                                                                                           to);
}

void FaultControl::Release() const { Resolve<void (*)()>(handle_, "ordavik_fault_release")(); }

void FaultControl::TokenFlags(unsigned long set, unsigned long clear) const {
  Resolve<void (*)(unsigned long, unsigned long)>(handle_, "ordavik_fault_token_flags")(set, clear);
}

void FaultControl::MinPinLength(long length) const {
  Resolve<void (*)(long)>(handle_, "ordavik_fault_min_pin_len")(length);
}

void FaultControl::RemoveToken(bool removed) const {
  Resolve<void (*)(int)>(handle_, "ordavik_fault_remove_token")(removed ? 1 : 0);
}

void FaultControl::DropAfter(unsigned long calls) const {
  Resolve<void (*)(unsigned long)>(handle_, "ordavik_fault_drop_after")(calls);
}

void FaultControl::RequireLogin(bool on) const {
  Resolve<void (*)(int)>(handle_, "ordavik_fault_require_login")(on ? 1 : 0);
}

void FaultControl::RequireLoginReadOnly(bool on) const {
  Resolve<void (*)(int)>(handle_, "ordavik_fault_require_login_read_only")(on ? 1 : 0);
}

unsigned long FaultControl::CallCount(const std::string& function) const {
  return Resolve<unsigned long (*)(const char*)>(handle_,
                                                 "ordavik_fault_call_count")(function.c_str());
}

void FaultControl::PadPin(const std::string& pin) const {
  Resolve<void (*)(const char*)>(handle_, "ordavik_fault_pad_pin")(pin.c_str());
}

void FaultControl::DelayUs(unsigned long microseconds) const {
  Resolve<void (*)(unsigned long)>(handle_, "ordavik_fault_delay_us")(microseconds);
}

void FaultControl::FindOvercount(unsigned long extra) const {
  Resolve<void (*)(unsigned long)>(handle_, "ordavik_fault_find_overcount")(extra);
}

void FaultControl::FindEndless(EndlessFind mode) const {
  Resolve<void (*)(int)>(handle_, "ordavik_fault_find_endless")(static_cast<int>(mode));
}

void FaultControl::SlotCount(bool set, unsigned long count) const {
  Resolve<void (*)(int, unsigned long)>(handle_, "ordavik_fault_slot_count")(set ? 1 : 0, count);
}

void FaultControl::SlotAppears(unsigned long times) const {
  Resolve<void (*)(unsigned long)>(handle_, "ordavik_fault_slot_appears")(times);
}

void FaultControl::LieAboutAttribute(const std::string& label, unsigned long type,
                                     unsigned long length, AttributeLie mode) const {
  Resolve<void (*)(const char*, unsigned long, unsigned long, int)>(
      handle_, "ordavik_fault_attribute_lie")(label.c_str(), type, length, static_cast<int>(mode));
}

void FaultControl::SearchIgnores(SearchLie what) const {
  Resolve<void (*)(int)>(handle_, "ordavik_fault_search_ignores")(static_cast<int>(what));
}

}  // namespace ordavik::testkit
