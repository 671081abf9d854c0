#pragma once
// The commands of local and remote teleoperation: decode, call the service, answer.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "main/handle/app_handle.hpp"
#include "main/models/control_config.hpp"
#include "main/result.hpp"
#include "modules/control/services/local_control/teleop_process.hpp"
#include "modules/control/services/remote_control/remote_process.hpp"
#include "services/process/exit_monitor.hpp"

namespace quorin::teleop_controller {

// The stop commands stop their child with or without a connection; without one the child's
// command-log row stays open.
[[nodiscard]] std::string stop_teleop(AppHandle& app, std::optional<db::SharedConnection> connection,
                                      std::shared_ptr<TeleopProcess> state, std::string nickname);
[[nodiscard]] bool is_teleop_active(std::shared_ptr<TeleopProcess> state, std::string nickname);
[[nodiscard]] std::vector<std::string> get_active_teleop_sessions(std::shared_ptr<TeleopProcess> state);

[[nodiscard]] Expected<std::string> start_remote_teleop(AppHandle& app,
                                                        std::shared_ptr<RemoteTeleopProcess> state,
                                                        RemoteTeleopConfig config,
                                                        db::SharedConnection connection);
[[nodiscard]] std::string stop_remote_teleop(AppHandle& app, std::optional<db::SharedConnection> connection,
                                             std::shared_ptr<RemoteTeleopProcess> state,
                                             std::string nickname);

}  // namespace quorin::teleop_controller
