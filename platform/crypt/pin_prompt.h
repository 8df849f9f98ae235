// SPDX-License-Identifier: Apache-2.0
// The crypt layer's PIN prompt hook: how a write that needs a login asks for
// the PIN. The toolkit layer installs its PIN dialog here (platform/ui); tests
// install prompts of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ordavik::crypt {

// A PIN while a login needs it, in memory of its own: one page, locked
// (mlock) so that it is never written to swap and left out of core dumps
// (MADV_DONTDUMP), wiped and unlocked when the buffer goes. Its capacity is
// fixed, so the PIN never moves and leaves no copy behind. Not copyable.
class PinBuffer {
 public:
  // Far longer than any PIN a token takes (PKCS#11 tokens say at most 255).
  static constexpr std::size_t kCapacity = 256;

  // Maps the page; throws std::bad_alloc when the system gives none. A page
  // the system refuses to lock is used all the same (locked() is false).
  PinBuffer();
  ~PinBuffer();
  PinBuffer(const PinBuffer&) = delete;
  PinBuffer& operator=(const PinBuffer&) = delete;

  // Replaces the content with the `size` bytes at `bytes`, wiping what was
  // there. False, with the buffer left empty, when `size` passes kCapacity.
  bool Assign(const char* bytes, std::size_t size);
  // Wipes the content.
  void Clear();

  // The content (UTF-8 as the prompt gave it), valid until the next change.
  const char* data() const { return bytes_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {bytes_, size_}; }
  // Whether the system locked the page in memory.
  bool locked() const { return locked_; }

 private:
  char* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pageBytes_ = 0;
  bool locked_ = false;
};

// What a PIN prompt is told. `tokenLabel` is the token's label without
// padding; the flags are the token's user-PIN state as C_GetTokenInfo gives
// it just before the prompt.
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
// A prompt puts the PIN into the layer's buffer and answers true, or
// answers false when the user cancelled. The layer wipes the buffer after
// the login attempt; a prompt keeps no copy of its own beyond its return.
using PinPrompt = std::function<bool(const PinRequest&, PinBuffer& pin)>;

// Installs the prompt used when a token needs a login. Without one, a login
// that needs a PIN ends as cancelled.
void SetPinPrompt(PinPrompt prompt);

}  // namespace ordavik::crypt
