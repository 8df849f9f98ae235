// SPDX-License-Identifier: Apache-2.0
// The crypt layer's diagnostic log hook. The layer stays free of any logging
// framework: it hands finished lines to whatever sink is installed (the
// toolkit layer installs one over Qt's logging categories; tests install
// their own). Without a sink, or with the sink's area switched off, nothing is
// formatted at all.
//
// What the layer writes: a module's load and start (with p11-kit's own message
// when either fails) and why a registry was refused as a whole (Module); each
// token it reads: module, slot, label, result, key pairs found (Token); each
// PKCS#11 call of a write with its result's name (Write). Never a PIN, nor a
// key's or a certificate's bytes.
//
// Much of a line comes from outside the program: token and key labels,
// module names and paths, p11-kit's messages. Any of them may hold a newline
// or a terminal's escape sequence that would make one line look like several
// the program never wrote. So the hook takes every line as outside text and
// escapes it on its way to the sink (EscapeLogText); the program's own words
// are printable ASCII without a backslash, which the escaping leaves as they
// are. No caller can hand the sink a raw label, whatever it builds.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ordavik::crypt {

// Where a line comes from; the toolkit layer gives each its own category
// (ordavik.pkcs11.module, ordavik.pkcs11.token, ordavik.pkcs11.write).
enum class LogArea { Module, Token, Write };

struct LogSink {
  // Whether lines of `area` are wanted now; asked before each line is built.
  std::function<bool(LogArea)> enabled;
  // Takes one line, as EscapeLogText leaves it: valid UTF-8 without any
  // control character, line break or bidirectional control, so that it can
  // be written as it is and stays one line.
  std::function<void(LogArea, std::string_view)> write;
};

// Installs `sink` (an empty one switches the log off). Safe to call at any
// time; the layer holds its lock while it logs, so a sink must not call back
// into the layer.
void SetLogSink(LogSink sink);

namespace detail {

// True when a sink is installed and wants `area`.
bool LogEnabled(LogArea area);

// Hands `line` to the sink, escaped by EscapeLogText, when `area` is
// enabled.
void Log(LogArea area, std::string_view line);

// Builds the line only when `area` is enabled: `make` returns std::string.
template <typename Make>
void LogLazy(LogArea area, Make make) {
  if (LogEnabled(area)) Log(area, make());
}

// `text` as the log writes it. A backslash is doubled; newline, carriage
// return and tab become \n, \r and \t; every other C0 control and DEL become
// \xNN in lower-case hex (ESC is \x1b); so does each byte of an ill-formed
// UTF-8 sequence. Well-formed characters that break or reorder a line on
// display (the C1 controls, U+2028, U+2029, and the bidirectional controls
// U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) become \uNNNN,
// which no byte's escape looks like. Everything else passes unchanged, so no
// two texts give the same line.
std::string EscapeLogText(std::string_view text);

// The PKCS#11 name of `rv` ("CKR_SESSION_READ_ONLY"), or its value in hex
// ("CKR_0x80000001") for a vendor-defined or unknown answer.
std::string CkrName(unsigned long rv);

}  // namespace detail
}  // namespace ordavik::crypt
