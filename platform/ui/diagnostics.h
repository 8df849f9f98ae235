// SPDX-License-Identifier: Apache-2.0
// The diagnostic log, the Qt way: the crypt layer's lines (diagnostics.h in
// platform/crypt) go to Qt's logging categories, one per area:
//
//   ordavik.pkcs11.module  each module's load and start, with p11-kit's own
//                          message when either fails; a refused registry
//   ordavik.pkcs11.token   each token read: slot, label, result, pairs found
//   ordavik.pkcs11.write   each PKCS#11 call of a write with its result's name
//
// Every category is off by default (only warnings pass, and the layer writes
// none), so that a normal run prints nothing and builds no line. Qt's own
// rules turn them on, for example QT_LOGGING_RULES="ordavik.*=true" in the
// environment; the lines then go through Qt's message handler, as debug
// messages, to standard error. They never hold a PIN, nor a key's or a
// certificate's bytes, and each is one line: the crypt layer escapes the text
// it takes from tokens and files before a line reaches a category.
#pragma once

namespace ordavik::ui {

// Installs the categories as the crypt layer's log sink
// (ordavik::crypt::SetLogSink). AfxWinMain calls it at start, beside the PIN
// prompt, before the crypt layer's first call. Whether an area is on is asked
// of its category before each line is built, so a rule set later (for example
// QLoggingCategory::setFilterRules) takes effect at once.
void InstallDiagnosticLog();

}  // namespace ordavik::ui
