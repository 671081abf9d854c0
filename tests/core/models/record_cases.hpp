#pragma once
// Helpers for the record tables: decode a case as a command argument would be (a value
// already read) or as a file would be (the whole text), and give its outcome as text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace quorin::testing {

// The decoding message for an argument value, or "" when it decodes.
template <class T>
std::string value_error(std::string_view json_text) {
  auto value = json::parse(json_text);
  if (!value) {
    return "test input does not parse: " + value.error();
  }
  auto record = json::from_value<T>(*value);
  return record ? std::string() : record.error();
}

template <class T>
T value_ok(std::string_view json_text) {
  auto value = json::parse(json_text);
  if (!value) {
    ADD_FAILURE() << "test input does not parse: " << value.error();
    return T{};
  }
  auto record = json::from_value<T>(*value);
  if (!record) {
    ADD_FAILURE() << json_text << ": " << record.error();
    return T{};
  }
  return std::move(record).value();
}

template <class T>
std::string text_error(std::string_view text) {
  auto record = json::from_str<T>(text);
  return record ? std::string() : record.error();
}

template <class T>
T text_ok(std::string_view text) {
  auto record = json::from_str<T>(text);
  if (!record) {
    ADD_FAILURE() << text << ": " << record.error();
    return T{};
  }
  return std::move(record).value();
}

// A text message with its position cut off, for cases where only the message is the record's.
inline std::string without_position(const std::string& message) {
  const auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

}  // namespace quorin::testing
