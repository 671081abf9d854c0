#pragma once
// Remote teleoperation: the runtime's teleoperation script runs on this computer, reads the
// leader arms attached here and drives the robot through the robot host over the network. One
// child per nickname, kept in RemoteTeleopProcess; its output goes to "teleop-log" events and
// to teleop.log in the project root's logs folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/handle/app_handle.hpp"
#include "core/models/control_config.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "modules/control/services/remote_control/remote_process.hpp"
#include "services/process/exit_monitor.hpp"

namespace quorin::remote_control {

inline constexpr std::string_view kRemoteTeleopScript =
    "src/lerobot/control/kestrova/kestrova/teleoperate.py";

// "python", the script, --id, --remote_ip, --left_arm_port, --right_arm_port, --keyboard_port,
// --fps and "--reverse=True"; each value as it stands, one element each.
[[nodiscard]] std::vector<std::string> build_remote_teleop_args(const RemoteTeleopConfig& config);

// The body of start_remote_teleop: "Local Teleop script started successfully for nickname: "
// and the nickname, or the error text. A child already under the nickname is stopped first.
[[nodiscard]] Expected<std::string> start_remote_teleop_process(
    AppHandle& app, const std::shared_ptr<RemoteTeleopProcess>& table, const RemoteTeleopConfig& config,
    const db::SharedConnection& connection);

// "Teleop script stop command sent for nickname: " and the nickname, or, with no child under
// it, "Teleop process not found. Stop command sent for nickname: " and the nickname (also
// written to teleop.log). Never fails; without a connection the row is left open.
[[nodiscard]] std::string stop_remote_teleop_process(AppHandle& app,
                                                     const std::optional<db::SharedConnection>& connection,
                                                     RemoteTeleopProcess& table, std::string_view nickname);

}  // namespace quorin::remote_control
