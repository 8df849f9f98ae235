// SPDX-License-Identifier: Apache-2.0
// An environment variable set (or unset) for the life of a scope, for tests
// that choose the user's language or the crypt layer's modules.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace ordavik::testkit {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is empty (nullopt).
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace ordavik::testkit
