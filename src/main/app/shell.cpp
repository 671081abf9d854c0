/*
 * Turns a parsed message into a call by checking its name, then choosing its arguments; the reply
 * stays empty.
 */
#include "main/app/shell.hpp"

#include <utility>

namespace quorin {

std::optional<CommandCall> decode_call(json::Value message) {
  const json::Value* name = message.find("cmd");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  CommandCall call;
  call.name = name->as_string();
  // Only a literal true drops the arguments, even when "args" is present; "bytes": 1 falls
  // through.
  if (const json::Value* bytes = message.find("bytes");
      bytes != nullptr && bytes->is_bool() && bytes->as_bool()) {
    call.args = std::nullopt;
  } else if (message.find("args") != nullptr) {
    // Looked up again through as_object() for a mutable value, since moving from a const one would
    // copy.
    call.args = std::move(message.as_object().find("args")->second);
  } else {
    call.args = json::Value(json::Object{});
  }
  return call;
}

}  // namespace quorin
