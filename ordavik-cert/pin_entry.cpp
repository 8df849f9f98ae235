// SPDX-License-Identifier: Apache-2.0
// Reading the PIN from a file or the terminal straight into the layer's
// locked buffer; every other copy is wiped.
#include "ordavik-cert/pin_entry.h"

#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "ordavik-cert/texts.h"
#include "platform/crypt/pin_prompt.h"

namespace ordavik::cert {
namespace {

PinTrouble gTrouble = PinTrouble::None;

using ordavik::crypt::PinBuffer;

// Reads one line (without its end) from `fd` into `pin`, a byte at a time so
// that nothing past the line is taken; false when it is longer than the
// buffer takes or cannot be read.
bool ReadLine(int fd, PinBuffer& pin) {
  char line[PinBuffer::kCapacity + 1];
  std::size_t size = 0;
  bool ok = true;
  for (;;) {
    char c = 0;
    const ssize_t got = read(fd, &c, 1);
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0 || c == '\n') break;
    if (size == sizeof line) {
      ok = false;
      break;
    }
    line[size++] = c;
  }
  if (size > 0 && line[size - 1] == '\r') --size;
  ok = ok && pin.Assign(line, size);
  explicit_bzero(line, sizeof line);
  return ok;
}

bool FromFile(const std::string& path, PinBuffer& pin) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ReadLine(fd, pin);
  close(fd);
  return ok;
}

bool FromTerminal(const ordavik::crypt::PinRequest& request, PinBuffer& pin) {
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) {
    gTrouble = PinTrouble::NoTerminal;
    return false;
  }
  termios saved{};
  const bool isTerminal = tcgetattr(tty, &saved) == 0;
  if (isTerminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  const std::string prompt = Fill(Say(Text::PinPrompt), request.tokenLabel);
  const bool written = write(tty, prompt.data(), prompt.size()) >= 0;
  const bool ok = written && ReadLine(tty, pin) && (pin.size() > 0 || request.minPinLength == 0);
  if (isTerminal) tcsetattr(tty, TCSAFLUSH, &saved);
  close(tty);
  if (!ok) pin.Clear();
  return ok;
}

}  // namespace

void InstallPinPrompt(const std::string& pinSource) {
  ordavik::crypt::SetPinPrompt(
      [pinSource](const ordavik::crypt::PinRequest& request, PinBuffer& pin) {
        if (pinSource.empty()) return FromTerminal(request, pin);
        if (FromFile(pinSource, pin)) return true;
        gTrouble = PinTrouble::UnreadableSource;
        return false;
      });
}

PinTrouble LastPinTrouble() { return gTrouble; }

}  // namespace ordavik::cert
