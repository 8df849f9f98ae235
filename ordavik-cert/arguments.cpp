// SPDX-License-Identifier: Apache-2.0
// Options may come before or after the command; values follow their option.
#include "ordavik-cert/arguments.h"

#include "ordavik-cert/texts.h"

namespace ordavik::cert {

std::optional<Arguments> ReadArguments(const std::vector<std::string>& args, std::string& error) {
  Arguments out;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) {
        error = Fill(Say(Text::MissingArgument), a);
        return false;
      }
      into = args[++i];
      return true;
    };
    if (a == "--json") {
      out.json = true;
    } else if (a == "-v" || a == "--verbose") {
      out.verbose = true;
    } else if (a == "--replace") {
      out.replace = true;
    } else if (a == "--to") {
      if (!value(out.to)) return std::nullopt;
    } else if (a == "--pin-source") {
      if (!value(out.pinSource)) return std::nullopt;
    } else if (a == "--chain" && !words.empty() && words[0] == "check") {
      if (!value(out.chainFile)) return std::nullopt;
    } else if (a == "--chain" && !words.empty() && words[0] == "write") {
      out.storeChain = true;
    } else if (a == "--help" || a == "-h") {
      out.command = Command::Help;
      return out;
    } else if (a == "--version") {
      out.command = Command::Version;
      return out;
    } else if (a.size() > 1 && a[0] == '-') {
      error = Fill(Say(Text::UnknownOption), a);
      return std::nullopt;
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) {
    error = Say(Text::Usage);
    return std::nullopt;
  }
  if (words[0] == "list" && words.size() <= 2) {
    out.command = Command::List;
    if (words.size() == 2) out.uri = words[1];
  } else if (words[0] == "write" && words.size() == 2) {
    out.command = Command::Write;
    out.file = words[1];
  } else if (words[0] == "check" && words.size() <= 2) {
    out.command = Command::Check;
    if (words.size() == 2) out.uri = words[1];
  } else if (words[0] == "list" || words[0] == "write" || words[0] == "check") {
    error = Say(Text::Usage);
    return std::nullopt;
  } else {
    error = Fill(Say(Text::UnknownCommand), words[0]);
    return std::nullopt;
  }
  if (((out.replace || out.storeChain || !out.to.empty()) && out.command != Command::Write) ||
      (!out.chainFile.empty() && out.command != Command::Check)) {
    error = Say(Text::Usage);
    return std::nullopt;
  }
  return out;
}

}  // namespace ordavik::cert
