// The crypt layer's PIN prompt hook: how a write that needs a login asks for
// the PIN. The toolkit layer installs its PIN dialog here (platform/ui); tests
// install prompts of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ordavik::crypt {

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
  // ulMinPinLen: the shortest PIN the token takes. Only a token that says 0
  // takes an empty PIN; a prompt offers no empty answer otherwise, since a
  // login with one could spend the last try. Left at 1 by a caller that does
  // not know the token's limit.
  unsigned long minPinLength = 1;
};
using PinPrompt = std::function<std::optional<std::string>(const PinRequest&)>;

// Installs the prompt used when a token needs a login. Without one, a login
// that needs a PIN ends as cancelled.
void SetPinPrompt(PinPrompt prompt);

}  // namespace ordavik::crypt
