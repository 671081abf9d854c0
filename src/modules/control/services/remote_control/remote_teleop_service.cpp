/*
 * Turns a teleoperation configuration into a child's argument list and start message, and hands
 * them to start_remote_child together with the texts and events of this kind of run. The start
 * also passes the stop routine along as a callback, so replacing a running child and stopping one
 * on request take the same path through the process table. The nickname ties these together: it is
 * the key for the stop and the script's --id.
 */
#include "modules/control/services/remote_control/remote_teleop_service.hpp"

#include <utility>

#include "core/handle/events.hpp"
#include "modules/control/services/remote_control/remote_process_service.hpp"
#include "modules/control/services/remote_control/teleop_log.hpp"
#include "modules/log/services/process_exit_log.hpp"
#include "services/process/table_stop.hpp"

namespace quorin::remote_control {

namespace {

constexpr RemoteRunKind kRemoteTeleop{
    .log_event = events::kTeleopLog,
    .start_failure = "Failed to start teleop (shell): ",
    .shell_error = "Teleop shell error: ",
    .terminated = "Teleop process terminated",
    .exit_event = events::kTeleopProcessShutdown,
    .exit_message = "Teleop process died unexpectedly",
    .started = "Local Teleop script started successfully for nickname: ",
    .uses_teleop_log = true,
};

}  // namespace

// Each option is joined to its value with "=" in a single element, so a value with blanks is not
// split and an empty one still leaves its option in place: fps 30 gives "--fps=30", an empty
// keyboard gives "--keyboard_port=".
std::vector<std::string> build_remote_teleop_args(const RemoteTeleopConfig& config) {
  return {"python",
          std::string(kRemoteTeleopScript),
          "--id=" + config.nickname,
          "--remote_ip=" + config.remote_ip,
          "--left_arm_port=" + config.left_arm_port,
          "--right_arm_port=" + config.right_arm_port,
          "--keyboard_port=" + config.keyboard,
          "--fps=" + std::to_string(config.fps),
          "--reverse=True"};
}

Expected<std::string> start_remote_teleop_process(AppHandle& app,
                                                  const std::shared_ptr<RemoteTeleopProcess>& table,
                                                  const RemoteTeleopConfig& config,
                                                  const db::SharedConnection& connection) {
  RemoteRun run;
  run.nickname = config.nickname;
  run.args = build_remote_teleop_args(config);
  run.start_message = "Starting remote teleop: nickname=" + config.nickname +
                      ", remote_ip=" + config.remote_ip + ", left_arm_port=" + config.left_arm_port +
                      ", right_arm_port=" + config.right_arm_port + ", keyboard=" + config.keyboard +
                      ", fps=" + std::to_string(config.fps);
  // The callback keeps its own copies of the table pointer, the connection and the nickname, so it
  // does not depend on config. The app is held by reference and must outlive it.
  run.stop_existing = [&app, table, connection, nickname = config.nickname] {
    (void)stop_remote_teleop_process(app, connection, *table, nickname);
    // The stop returns a text and has no error result, so the answer is true also when no child
    // was found.
    return true;
  };
  return start_remote_child(app, table, kRemoteTeleop, std::move(run), connection);
}

std::string stop_remote_teleop_process(AppHandle& /*app*/,
                                       const std::optional<db::SharedConnection>& connection,
                                       RemoteTeleopProcess& table, std::string_view nickname) {
  const process::StopOutcome outcome =
      process::stop_table_child(table, nickname, command_log_service::record_stop(connection));
  // A missing child is an ordinary outcome, told apart only by the text returned.
  if (!outcome.found) {
    std::string text = "Teleop process not found. Stop command sent for nickname: " + std::string(nickname);
    append_teleop_log(text);
    return text;
  }
  // A kill error goes to teleop.log only; the caller gets the same text as after a stop without
  // one.
  if (outcome.kill_error) append_teleop_log("Failed to kill teleop process: " + *outcome.kill_error);
  return "Teleop script stop command sent for nickname: " + std::string(nickname);
}

}  // namespace quorin::remote_control
