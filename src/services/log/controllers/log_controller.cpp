/*
 * Forwards each log command to the service function behind it and returns that function's value or
 * error unchanged. The only conversion is unwrapping the optional line limits from their JSON
 * number type; defaults and bounds are left to the service.
 */
#include "services/log/controllers/log_controller.hpp"

#include "services/log/log_service.hpp"

namespace quorin::log {

namespace {
// An absent limit must stay absent and not turn into 0: the service replaces a missing value with
// its default, but raises a 0 to 1 line.
std::optional<std::uint64_t> value_of(std::optional<json::Usize> given) {
  if (!given) return std::nullopt;
  return given->value;
}
}  // namespace

// The log folder comes from the platform's folders, so the handle itself is not needed.
Expected<std::string> get_log_dir_command(AppHandle& /*app*/) { return get_log_dir(); }

Expected<std::uint64_t> clear_log_dir_command(AppHandle& /*app*/) { return clear_log_dir(); }

Expected<std::vector<std::string>> get_log_tail_all_command(AppHandle& /*app*/,
                                                            std::optional<json::Usize> max_lines,
                                                            std::optional<json::Usize> max_lines_per_file) {
  return get_log_tail_all(value_of(max_lines), value_of(max_lines_per_file));
}

Expected<std::vector<std::string>> get_frontend_log_tail_command(AppHandle& /*app*/,
                                                                 std::optional<json::Usize> max_lines) {
  return get_frontend_log_tail(value_of(max_lines));
}

Status write_frontend_log_command(AppHandle& /*app*/, std::string level, std::string message) {
  return write_frontend_log(level, message);
}

Expected<std::string> get_lerobot_quorin_dir_command() { return get_lerobot_quorin_dir(); }

}  // namespace quorin::log
