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
// without padding. The answer is empty when the user cancelled. The PIN is
// wiped by the layer after the login attempt.
struct PinRequest {
  std::string tokenLabel;
  bool retry = false;  // an earlier PIN was wrong
};
using PinPrompt = std::function<std::optional<std::string>(const PinRequest&)>;

// Installs the prompt used when a token needs a login. Without one, a login
// that needs a PIN ends as cancelled.
void SetPinPrompt(PinPrompt prompt);

}  // namespace ordavik::crypt
