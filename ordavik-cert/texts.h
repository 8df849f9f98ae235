// SPDX-License-Identifier: Apache-2.0
// The command-line program's own texts, in the language the dialog's rule
// picks (GetUserDefaultUILanguage) among those the program speaks
// (languages.def; one texts/<language>.def each), and the key store's codes
// described as the dialog describes them.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/win32.h"

namespace ordavik::cert {

enum class Text {
  Usage,
  UnknownOption,
  MissingArgument,
  UnknownCommand,
  UnreadableFile,
  NoCertificateInFile,
  PinValueRefused,
  UnreadablePinSource,
  NoTerminalForPin,
  PinPrompt,
  NoProvider,
  NoPair,
  NoPairTo,
  CertificateIsFor,
  Ambiguous,
  AmbiguousHint,
  HasCertificate,
  ReplaceHint,
  AlreadyStored,
  Stored,
  NotStarted,
  ListingFailed,
  NoCertificate,
  Expired,
  DaysLeft,
  Exchange,
  Signature,
  // check's findings
  Duplicate,
  PrivateObject,
  ObjectLacks,
  SharedId,
  ExpiredOn,
  NotYetValid,
  FewDaysLeft,
  UsageMismatch,
  BadSignature,
  NoIssuerFound,
  NoProblem,
  NothingToCheck,
  Note,
  // write --chain
  ChainStored,
  ChainPresent,
  RootNotStored,
  // Report's parts, as the dialog's status says them
  ReportOperation,
  ReportCode,
  ReportDescription,
  Last = ReportDescription,
};

// The text in the user's language. Texts with a "%s" take one insert.
std::string Say(Text text);

// The texts the language `language` lacks: none for each language the
// program speaks, as a test checks.
std::vector<Text> MissingTexts(LANGID language);

// The dialog's two-line report of a failed key-store call:
// "ERROR - <operation>; Error code: 0x<code>" and "ERROR Description: <the
// message table's text>", in the user's language, the text without its CR LF.
std::string Report(const std::string& operation, DWORD code);

// The message table's text for `code` in the user's language, without its
// line end; empty for a code the table does not know.
std::string Describe(DWORD code);

// `text` with the first "%s" replaced by `insert`.
std::string Fill(std::string text, const std::string& insert);

}  // namespace ordavik::cert
