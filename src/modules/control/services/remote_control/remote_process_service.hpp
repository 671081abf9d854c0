#pragma once
// What the remote teleoperation and remote inference starts share.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/handle/app_handle.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "modules/control/services/remote_control/remote_process.hpp"
#include "services/process/exit_monitor.hpp"

namespace quorin::remote_control {

// The texts and choices by which remote teleoperation and remote inference differ.
struct RemoteRunKind {
  events::Event<events::Text> log_event;       // "teleop-log"
  std::string_view start_failure;              // "Failed to start teleop (shell): "
  std::string_view shell_error;                // "Teleop shell error: "
  std::string_view terminated;                 // "Teleop process terminated"
  events::Event<events::ExitKeys> exit_event;  // "teleop-process-shutdown"
  std::string_view exit_message;               // "Teleop process died unexpectedly"
  std::string_view started;                    // "Local Teleop script started successfully for nickname: "
  // Failures of the start and the child's output also go to teleop.log.
  bool uses_teleop_log = false;
};

struct RemoteRun {
  std::string nickname;
  std::vector<std::string> args;  // "python", the script, its options
  // Printed, logged and relayed once the runtime has been found (teleoperation only).
  std::optional<std::string> start_message;
  // Stops the child already under the nickname; true when that stop succeeded.
  std::function<bool()> stop_existing;
};

// The start of a remote teleoperation or inference child: replaces a child already running
// under the nickname, checks the runtime, spawns the script in the module folder with the
// runtime's environment, records the run in the command log, forwards its output and watches
// it. The success text, or the error text of the step that failed.
[[nodiscard]] Expected<std::string> start_remote_child(AppHandle& app,
                                                       const std::shared_ptr<RemoteProcessTable>& table,
                                                       const RemoteRunKind& kind, RemoteRun run,
                                                       const db::SharedConnection& connection);

// The nicknames whose child in the table still runs, in order: what a page that opens shows as
// running. A child that has ended is left out though its exit monitor may not have taken it out.
[[nodiscard]] std::vector<std::string> running_nicknames(RemoteProcessTable& table);
[[nodiscard]] inline std::vector<std::string> get_active_remote_teleops(RemoteTeleopProcess& table) {
  return running_nicknames(table);
}
[[nodiscard]] inline std::vector<std::string> get_active_remote_inferences(RemoteInferenceProcess& table) {
  return running_nicknames(table);
}

}  // namespace quorin::remote_control
