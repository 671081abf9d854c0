#pragma once
// The one rule for event names, applied by every shell before an event is sent. Header-only so
// that every layer that emits events can use it without linking the application library.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorin {

// True for a non-empty name made only of ASCII letters, digits, "-", "/", ":" and "_"
// ("teleop-log", "setup:progress").
[[nodiscard]] constexpr bool valid_event_name(std::string_view name) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  };
  bool ok = !name.empty();
  for (char c : name) ok = ok && allowed(c);
  return ok;
}

// valid_event_name as a status: the error names the refused event.
[[nodiscard]] inline Status check_event_name(std::string_view name) {
  if (valid_event_name(name)) return {};
  return err("invalid event name \"" + std::string(name) +
             "\": only letters, digits, \"-\", \"/\", \":\" and \"_\" are accepted");
}

}  // namespace quorin
