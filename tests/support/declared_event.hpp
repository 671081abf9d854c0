#pragma once
// What an event the core sends must be to reach the page: a name of the event table, a text
// payload where the table says text, otherwise an object whose every key the table declares.
// The tests' application handle checks every event it records against it, so an emitter that
// renames an event or a payload key fails the tests that run it.

#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "core/handle/events.hpp"
#include "core/json/json.hpp"
#include "core/json/value.hpp"

namespace quorin::testing_support {

// Empty when the event is one the table declares as sent; otherwise what is wrong with it.
inline std::string undeclared_event(std::string_view name, const json::Value& payload) {
  const events::Event* declared = nullptr;
  for (const auto& event : events::kEvents) {
    if (event.name == name) declared = &event;
  }
  if (declared == nullptr) return "the event table declares no event \"" + std::string(name) + "\"";
  if (declared->is_text) {
    return payload.is_string() ? "" : "\"" + std::string(name) + "\" carries one text";
  }
  if (!payload.is_object()) return "\"" + std::string(name) + "\" carries an object";
  for (const auto& [key, value] : payload.as_object()) {
    std::istringstream keys{std::string(declared->keys)};
    bool found = false;
    for (std::string word; keys >> word;) found = found || word == key;
    if (!found) return "\"" + std::string(name) + "\" declares no key \"" + key + "\"";
  }
  return "";
}

// What the tests' handle does with such an event: every test binary's environment makes it
// fail the running test; a bench, which shares the handle, leaves it unset.
inline std::function<void(const std::string&)>& on_undeclared_event() {
  static std::function<void(const std::string&)> report;
  return report;
}

// Reports the event through on_undeclared_event() when the table does not declare it; `shown`
// is how the report shows what was sent (the payload's JSON text when empty).
inline void report_undeclared_event(std::string_view name, const json::Value& payload,
                                    std::string_view shown = {}) {
  const auto& report = on_undeclared_event();
  if (!report) return;
  if (const auto wrong = undeclared_event(name, payload); !wrong.empty()) {
    report("an event the page does not know: " + wrong + ": " +
           (shown.empty() ? json::to_string(payload) : std::string(shown)));
  }
}

}  // namespace quorin::testing_support
