/*
 * Shared helpers of the facilities: they wrap page scripts and read typed arguments out of a call.
 * The argument readers build on member(), which separates a call without JSON arguments, an error,
 * from a value that is absent, a null pointer. Each reader then decides whether absence is
 * allowed, and wrong types come back as invalid_args errors naming the key and the command.
 */
#include "main/shell/facilities/table_facility.hpp"

namespace quorin::shell {

std::string member_script(std::string_view member, std::string_view body) {
  // The function scope keeps api out of the page's globals, so several of these scripts can run
  // one after another. The body may use api, and without the global object the script does
  // nothing.
  return "(() => { const api = window.__QUORIN__; if (!api) return; api." + std::string(member) + " = " +
         std::string(body) + "; })();\n";
}

Error invalid_args(std::string_view command, std::string_view key, std::string_view message) {
  return err("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
             "`: " + std::string(message));
}

Expected<const json::Value*> member(std::string_view command, const std::optional<json::Value>& args,
                                    std::string_view key) {
  if (!args) {
    return invalid_args(command, key,
                        "command " + std::string(command) + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
  }
  const json::Value* value = args->is_object() ? args->find(key) : nullptr;
  // A missing key, an explicit null and arguments that are not an object all give nullptr. The
  // pointer refers into args and must not outlive it.
  return (value == nullptr || value->is_null()) ? nullptr : value;
}

Expected<std::string> required_text(std::string_view command, const std::optional<json::Value>& args,
                                    std::string_view key) {
  auto value = member(command, args, key);
  if (!value) return std::move(value).take_error();
  if (*value == nullptr) {
    // member() has folded missing and null together, so the key is looked up again to word the
    // error. args holds a value here, since member() fails otherwise.
    if (!args->is_object() || args->find(key) == nullptr) {
      return invalid_args(command, key,
                          "command " + std::string(command) + " missing required key " + std::string(key));
    }
    return invalid_args(command, key, "invalid type: null, expected a string");
  }
  if (!(*value)->is_string()) return invalid_args(command, key, "expected a string");
  return (*value)->as_string();
}

Expected<std::optional<std::string>> optional_text(std::string_view command,
                                                   const std::optional<json::Value>& args,
                                                   std::string_view key) {
  auto value = member(command, args, key);
  if (!value) return std::move(value).take_error();
  if (*value == nullptr) return std::optional<std::string>();
  if (!(*value)->is_string()) return invalid_args(command, key, "expected a string");
  return std::optional<std::string>((*value)->as_string());
}

Expected<bool> optional_flag(std::string_view command, const std::optional<json::Value>& args,
                             std::string_view object_key, std::string_view key) {
  auto options = member(command, args, object_key);
  if (!options) return std::move(options).take_error();
  // No options, options that are not an object, and a missing or null flag all count as false.
  // Only a flag of another type is an error: {"recursive": 1} is refused.
  if (*options == nullptr) return false;
  const json::Value* flag = (*options)->is_object() ? (*options)->find(key) : nullptr;
  if (flag == nullptr || flag->is_null()) return false;
  if (!flag->is_bool()) return invalid_args(command, object_key, "expected a boolean " + std::string(key));
  return flag->as_bool();
}

Expected<std::uint64_t> required_id(std::string_view command, const std::optional<json::Value>& args,
                                    std::string_view key) {
  auto value = member(command, args, key);
  if (!value) return std::move(value).take_error();
  // The null test must come first, as the second test dereferences the pointer.
  if (*value == nullptr || !(*value)->as_u64()) return invalid_args(command, key, "expected a resource id");
  return *(*value)->as_u64();
}

}  // namespace quorin::shell
