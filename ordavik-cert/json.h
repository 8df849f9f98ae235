// SPDX-License-Identifier: Apache-2.0
// A JSON document written as it is built, for scripts (--json).
#pragma once

#include <cstdint>
#include <string>

namespace ordavik::cert {

// Builds one JSON text. Keys and values are UTF-8; control characters and
// the characters JSON reserves are escaped.
class Json {
 public:
  Json& BeginObject(const std::string& key = {});
  Json& EndObject();
  Json& BeginArray(const std::string& key = {});
  Json& EndArray();
  Json& Field(const std::string& key, const std::string& value);
  Json& Field(const std::string& key, std::int64_t value);
  Json& Field(const std::string& key, bool value);
  Json& Null(const std::string& key);
  const std::string& text() const { return text_; }

 private:
  void Key(const std::string& key);
  std::string text_;
  bool first_ = true;
};

// `text` as a JSON string literal, quotes included.
std::string JsonString(const std::string& text);

}  // namespace ordavik::cert
