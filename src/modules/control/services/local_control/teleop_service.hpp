#pragma once
// Local teleoperation: a follower arm driven from a leader arm, both on serial ports of this
// computer. The runtime's teleoperation script runs as a child started directly, one per
// nickname in TeleopProcess; its output lines go to "teleop-log" events through the output
// pipeline, and its unexpected end to "teleop-process-shutdown" through the exit monitor.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/handle/app_handle.hpp"
#include "core/models/control_config.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "modules/control/services/local_control/teleop_process.hpp"
#include "services/process/exit_monitor.hpp"

namespace quorin::local_control {

inline constexpr std::string_view kTeleopScript = "src/lerobot/scripts/lerobot_teleoperate.py";
inline constexpr std::string_view kRobotType = "so100_follower";
inline constexpr std::string_view kTeleopType = "so100_leader";

// "python", the script, --robot.type, --robot.port="…", --robot.id="…", --teleop.type,
// --teleop.port="…", --teleop.id="…", "--display_data=true", and with a camera
// --robot.cameras= and the camera's JSON form. The double quotes are part of the elements.
[[nodiscard]] std::vector<std::string> build_teleop_args(const TeleopConfig& config,
                                                         std::string_view robot_type,
                                                         std::string_view teleop_type);
// The same list with the camera in its display form (single quotes, the whole in double
// quotes); joined with blanks it is the command text of the run's command-log row.
[[nodiscard]] std::vector<std::string> build_teleop_display_args(const TeleopConfig& config,
                                                                 std::string_view robot_type,
                                                                 std::string_view teleop_type);

// "Local Teleop script started successfully for nickname: " and the nickname, or the error
// text; a nickname already running is refused. The run is recorded in the command log.
[[nodiscard]] Expected<std::string> start_teleop(AppHandle& app, const std::shared_ptr<TeleopProcess>& table,
                                                 const TeleopConfig& config,
                                                 const db::SharedConnection& connection);

// "Teleop script stop command sent for nickname: " and the nickname, or "Teleop process not
// found. Stop command sent for nickname: " and the nickname. Ends the child with every process
// it started. Without a connection the row is left open.
[[nodiscard]] std::string stop_local_teleop(AppHandle& app,
                                            const std::optional<db::SharedConnection>& connection,
                                            TeleopProcess& table, std::string_view nickname);

[[nodiscard]] bool is_teleop_active(TeleopProcess& table, std::string_view nickname);
// The nicknames held, in no particular order.
[[nodiscard]] std::vector<std::string> get_active_teleop_sessions(TeleopProcess& table);

}  // namespace quorin::local_control
