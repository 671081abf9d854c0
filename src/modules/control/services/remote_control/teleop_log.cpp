/*
 * Builds the path of teleop.log, appends lines to it and sends lines to the page; the file and the
 * event are separate routes, so a caller that wants both must call both.
 */
#include "modules/control/services/remote_control/teleop_log.hpp"

#include <string>
#include <utility>

#include "core/handle/events.hpp"
#include "core/json/json.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/log_files/rotating_log.hpp"

namespace quorin::remote_control {

Expected<std::filesystem::path> teleop_log_path() { return directory::get_project_log_path("teleop.log"); }

void append_teleop_log(std::string_view text) {
  if (auto path = teleop_log_path()) log::append_log_line(*path, "teleop", text);
}

void emit_teleop_log(AppHandle& app, std::string_view prefix, std::string_view line) {
  // Prefix "a" and line "b" give "[a] b".
  std::string payload = "[";
  payload.append(prefix).append("] ").append(line);
  app.emit(events::kTeleopLog, std::move(payload));
}

}  // namespace quorin::remote_control
