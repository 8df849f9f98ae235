// SPDX-License-Identifier: Apache-2.0
// The diagnostic log hook and the names of PKCS#11 results.
#include "platform/crypt/diagnostics.h"

#include <cstdio>
#include <utility>

#include "platform/crypt/lock.h"
#include "platform/crypt/pkcs11.h"

namespace ordavik::crypt {
namespace detail {
namespace {

// Keeps the process's one log sink and turns PKCS#11 results into readable names. The sink is a
// function-local static, built empty on first use, so nothing is logged until SetLogSink fills it.
// LogEnabled and Log read that same object without locking, and so count on their caller holding
// the layer lock that SetLogSink takes. CkrName shares no state with them.
LogSink& InstalledSink() {
  static LogSink sink;
  return sink;
}

struct CkrEntry {
  CK_RV rv;
  const char* name;
};

// The results a module may give the calls the layer makes, by name, from
// the layer's one table of results.
constexpr CkrEntry kCkrNames[] = {
#define ORDAVIK_CKR(rv, code, atStart) {rv, #rv},
#include "platform/crypt/ckr.def"
#undef ORDAVIK_CKR
};

// The length of the well-formed UTF-8 sequence at the start of `text`, with
// its code point in `cp`; 0 when the bytes there are ill-formed (a stray
// continuation byte, a truncated or overlong sequence, a surrogate, a value
// above U+10FFFF).
std::size_t DecodeUtf8(std::string_view text, char32_t& cp) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if (i > 1 && (byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  cp = value;
  return length;
}

// Characters that are well-formed and still break or reorder a line when it
// is shown.
bool MovesText(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

}  // namespace

std::string EscapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t length = DecodeUtf8(text, cp);
    if (length == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(text.front()), 2);
      text.remove_prefix(1);
      continue;
    }
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      AppendHex(out, "\\x", static_cast<unsigned>(cp), 2);
    } else if (MovesText(cp)) {
      AppendHex(out, "\\u", static_cast<unsigned>(cp), 4);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

bool LogEnabled(LogArea area) {
  const LogSink& sink = InstalledSink();
  // An empty write means no sink, whatever enabled says; an empty enabled means every area is
  // wanted. Calling either while empty would throw std::bad_function_call.
  return sink.write && (!sink.enabled || sink.enabled(area));
}

void Log(LogArea area, std::string_view line) {
  if (LogEnabled(area)) InstalledSink().write(area, EscapeLogText(line));
}

std::string CkrName(unsigned long rv) {
  for (const CkrEntry& entry : kCkrNames) {
    if (entry.rv == rv) return entry.name;
  }
  char hex[32];
  // Eight digits is a minimum, not a limit: a 64-bit value can take sixteen, which with the
  // six-character prefix and the terminator makes 23 of the 32 bytes.
  std::snprintf(hex, sizeof hex, "CKR_0x%08lX", rv);
  return hex;
}

}  // namespace detail

void SetLogSink(LogSink sink) {
  auto lock = detail::LockCryptLayer();
  // Both functions are replaced under the lock, so code logging under it never meets half of an
  // old sink and half of a new one.
  detail::InstalledSink() = std::move(sink);
}

}  // namespace ordavik::crypt
