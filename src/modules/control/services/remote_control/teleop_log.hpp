#pragma once
// teleop.log in the project root's logs folder, where remote teleoperation writes its start,
// its failures and its child's output, and the "teleop-log" event that the page shows.

#include <filesystem>
#include <string_view>

#include "core/handle/app_handle.hpp"
#include "core/result.hpp"

namespace quorin::remote_control {

// project root / logs / teleop.log, or the project-root error.
[[nodiscard]] Expected<std::filesystem::path> teleop_log_path();
// One line with the prefix "teleop" in teleop.log; dropped when the project root is unknown.
void append_teleop_log(std::string_view text);
// Sends "[" prefix "] " line as the event "teleop-log".
void emit_teleop_log(AppHandle& app, std::string_view prefix, std::string_view line);

}  // namespace quorin::remote_control
