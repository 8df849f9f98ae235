// SPDX-License-Identifier: Apache-2.0
// The crypt layer's diagnostic log as tests read it.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypt/diagnostics.h"

namespace ordavik::crypt_test {

// Every line the crypt layer logs while it lives, by area; `wanted` says
// which areas are switched on.
class LogCapture {
 public:
  explicit LogCapture(std::vector<ordavik::crypt::LogArea> wanted =
                          {ordavik::crypt::LogArea::Module, ordavik::crypt::LogArea::Token,
                           ordavik::crypt::LogArea::Write})
      : wanted_(std::move(wanted)) {
    ordavik::crypt::SetLogSink({[this](ordavik::crypt::LogArea area) {
                                  return std::find(wanted_.begin(), wanted_.end(), area) !=
                                         wanted_.end();
                                },
                                [this](ordavik::crypt::LogArea area, std::string_view line) {
                                  lines_.push_back({area, std::string(line)});
                                }});
  }
  ~LogCapture() { ordavik::crypt::SetLogSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines(ordavik::crypt::LogArea area) const {
    std::vector<std::string> out;
    for (const auto& [a, line] : lines_) {
      if (a == area) out.push_back(line);
    }
    return out;
  }
  // The lines of `area` that hold every one of `parts`.
  std::vector<std::string> Find(ordavik::crypt::LogArea area,
                                const std::vector<std::string>& parts) const {
    std::vector<std::string> out;
    for (const std::string& line : Lines(area)) {
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

 private:
  std::vector<ordavik::crypt::LogArea> wanted_;
  std::vector<std::pair<ordavik::crypt::LogArea, std::string>> lines_;
};

}  // namespace ordavik::crypt_test
