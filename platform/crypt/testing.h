// Hooks of the key-store layer for tests, benchmarks and the toolkit layer.
// Not part of the Win32 surface; the program's own code does not call them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace ordavik::crypt {

// Finalises and unloads every module and drops every snapshot, so that the next
// call reads the registry (and ORDAVIK_PKCS11_MODULES, SOFTHSM2_CONF) afresh.
// Every handle must have been released first; returns false (and does nothing)
// when some are still alive.
bool ResetKeyStore();

// Live context, key and certificate handles, for leak checks.
std::size_t LiveHandleCount();

// What a PIN prompt is told and answers. `tokenLabel` is the token's label
// without padding; the flags are the token's user-PIN state as C_GetTokenInfo
// gives it just before the prompt. The answer is empty when the user
// cancelled. The PIN is wiped by the layer after the login attempt.
struct PinRequest {
  std::string tokenLabel;
  bool countLow = false;  // CKF_USER_PIN_COUNT_LOW: a wrong PIN was entered
                          // since the last right one
  bool finalTry = false;  // CKF_USER_PIN_FINAL_TRY: the next wrong PIN locks
                          // the token's user PIN
};
using PinPrompt = std::function<std::optional<std::string>(const PinRequest&)>;

// Installs the prompt used when a token needs a login. Without one, a login
// that needs a PIN ends as cancelled.
void SetPinPrompt(PinPrompt prompt);

}  // namespace ordavik::crypt
