// SPDX-License-Identifier: Apache-2.0
// The write's login on demand, through the PIN prompt hook the toolkit layer
// (or the command-line program) installs, and its logout at the end.
#include <string>
#include <utility>

#include "platform/crypt/lock.h"
#include "platform/crypt/pin_prompt.h"
#include "platform/crypt/text.h"
#include "platform/crypt/write_state.h"

namespace ordavik::crypt::detail {
namespace {

PinPrompt& InstalledPrompt() {
  static PinPrompt prompt;
  return prompt;
}

}  // namespace

CK_RV LogIn(WriteSession& session, CK_RV refusal) {
  CK_TOKEN_INFO info{};
  if (CK_RV rv = session.fn->C_GetTokenInfo(session.slot, &info); rv != CKR_OK) return rv;
  if (refusal == CKR_SESSION_READ_ONLY && (info.flags & CKF_LOGIN_REQUIRED) == 0) return refusal;
  if (info.flags & CKF_USER_PIN_LOCKED) return CKR_PIN_LOCKED;
  CK_RV rv;
  if (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
    rv = session.fn->C_Login(session.handle(), CKU_USER, nullptr, 0);
    LogCall(
        "C_Login",
        [&] { return "session " + std::to_string(session.handle()) + ", user, PIN pad"; }, rv);
  } else {
    const PinPrompt prompt = InstalledPrompt();
    if (!prompt) return CKR_FUNCTION_CANCELED;
    PinRequest request;
    request.tokenLabel = TrimPadded(info.label, sizeof info.label);
    request.countLow = (info.flags & CKF_USER_PIN_COUNT_LOW) != 0;
    request.finalTry = (info.flags & CKF_USER_PIN_FINAL_TRY) != 0;
    request.minPinLength = info.ulMinPinLen;
    // Wiped and unmapped when the login is over, whatever it answers.
    PinBuffer pin;
    if (!prompt(request, pin)) return CKR_FUNCTION_CANCELED;
    rv = session.fn->C_Login(session.handle(), CKU_USER,
                             reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                             static_cast<CK_ULONG>(pin.size()));
    // Never the PIN, nor its length.
    LogCall(
        "C_Login", [&] { return "session " + std::to_string(session.handle()) + ", user, PIN"; },
        rv);
  }
  if (rv == CKR_OK) session.loggedIn = true;
  return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

WriteSession::~WriteSession() {
  if (!loggedIn) return;
  const CK_RV rv = fn->C_Logout(handle());
  LogCall(
      "C_Logout", [&] { return "session " + std::to_string(handle()); }, rv);
}

}  // namespace ordavik::crypt::detail

namespace ordavik::crypt {

void SetPinPrompt(PinPrompt prompt) {
  auto lock = detail::LockCryptLayer();
  detail::InstalledPrompt() = std::move(prompt);
}

}  // namespace ordavik::crypt
