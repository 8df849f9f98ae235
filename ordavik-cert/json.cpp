// SPDX-License-Identifier: Apache-2.0
#include "ordavik-cert/json.h"

#include <cstdio>

namespace ordavik::cert {

// Works byte by byte: quote, backslash and bytes below 0x20 are escaped, and bytes from 0x80 up
// pass unchanged, so a UTF-8 sequence stays whole.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, the byte 0xC3 is negative and would pass for a control character below
    // 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Writes the comma a member needs and then its name. An empty key writes no name, as array
// elements and the outermost value need.
void Json::Key(const std::string& key) {
  if (!first_) text_ += ',';
  first_ = false;
  if (!key.empty()) text_ += JsonString(key) + ':';
}

Json& Json::BeginObject(const std::string& key) {
  Key(key);
  text_ += '{';
  first_ = true;
  return *this;
}

Json& Json::EndObject() {
  text_ += '}';
  // The closed object is itself a member of what surrounds it, so a comma must come next; one flag
  // therefore serves any depth.
  first_ = false;
  return *this;
}

Json& Json::BeginArray(const std::string& key) {
  Key(key);
  text_ += '[';
  first_ = true;
  return *this;
}

Json& Json::EndArray() {
  text_ += ']';
  first_ = false;
  return *this;
}

Json& Json::Field(const std::string& key, const std::string& value) {
  Key(key);
  text_ += JsonString(value);
  return *this;
}

Json& Json::Field(const std::string& key, std::int64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

Json& Json::Field(const std::string& key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

Json& Json::Null(const std::string& key) {
  Key(key);
  text_ += "null";
  return *this;
}

}  // namespace ordavik::cert
