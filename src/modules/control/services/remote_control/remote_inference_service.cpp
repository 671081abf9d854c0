/*
 * Starts and stops the inference child of a nickname by describing it to the launcher shared with
 * the other remote runs. A start turns the config into arguments and passes them on with the fixed
 * texts and events of this kind, plus a callback by which the launcher stops a child already under
 * the nickname. That callback is the same stop that callers use, so replacing and stopping take
 * one path through the table.
 */
#include "modules/control/services/remote_control/remote_inference_service.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "core/handle/events.hpp"
#include "modules/control/services/remote_control/remote_process_service.hpp"
#include "modules/log/services/process_exit_log.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/log_files/rotating_log.hpp"
#include "services/process/table_stop.hpp"

namespace quorin::remote_control {

namespace {

// The output handler keeps a reference to this record for as long as the child is read, so it must
// have static lifetime; a local copy would dangle once the start returned.
constexpr RemoteRunKind kRemoteInference{
    .log_event = events::kInferenceLog,
    .start_failure = "Failed to start inference (shell): ",
    .shell_error = "Inference shell error: ",
    .terminated = "Inference process terminated",
    .exit_event = events::kInferenceProcessShutdown,
    .exit_message = "Inference process died unexpectedly",
    .started = "Inference script started successfully for nickname: ",
    .uses_teleop_log = false,
};

// Beside teleop.log, in the project root's logs folder.
constexpr std::string_view kStopLogFile = "inference.log";

}  // namespace

Expected<std::filesystem::path> inference_log_path() { return directory::get_project_log_path(kStopLogFile); }

std::string plain_decimal(double value) {
  // Fixed notation without a precision is the shortest form that reads back the same value.
  std::array<char, 400> buffer{};
  // The buffer holds the longest results: 309 digits before the point for the largest double, and
  // well over 300 places after it for the smallest. Fixed notation also keeps an exponent out of
  // the argument, so 1e21 is written as 1 and 21 zeros.
  auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buffer.data(), end);
}

std::vector<std::string> build_inference_args(const RemoteInferenceConfig& config) {
  std::vector<std::string> args{"python",
                                std::string(kInferenceScript),
                                "--id=" + config.nickname,
                                "--remote_ip=" + config.remote_ip,
                                "--model_path=" + config.model_path,
                                "--single_task=" + config.single_task,
                                "--fps=" + std::to_string(config.fps)};
  // An episode time of 30.0 becomes --episode_time_s=30, and one that is not given leaves the
  // argument out.
  if (config.episode_time_s) args.push_back("--episode_time_s=" + plain_decimal(*config.episode_time_s));
  args.push_back(std::string("--display_data=") + (config.display_data ? "true" : "false"));
  // An empty address counts as not given, so the script is never passed a bare --display_ip=.
  if (config.display_ip && !config.display_ip->empty()) args.push_back("--display_ip=" + *config.display_ip);
  if (config.display_port) args.push_back("--display_port=" + std::to_string(*config.display_port));
  if (config.display_compressed_images) args.emplace_back("--display_compressed_images=true");
  return args;
}

Expected<std::string> start_remote_inference_process(AppHandle& app,
                                                     const std::shared_ptr<RemoteInferenceProcess>& table,
                                                     const RemoteInferenceConfig& config,
                                                     const db::SharedConnection& connection) {
  RemoteRun run;
  run.nickname = config.nickname;
  run.args = build_inference_args(config);
  // Called while the launcher holds start_mutex but not the table's mutex, so the stop must not
  // take start_mutex. True means a child was found, and the launcher then pauses before starting
  // the new one; false, when the old child has left the table meanwhile, skips the pause.
  run.stop_existing = [&app, table, connection, nickname = config.nickname] {
    return stop_remote_inference_process(app, connection, *table, nickname).ok();
  };
  return start_remote_child(app, table, kRemoteInference, std::move(run), connection);
}

Expected<std::string> stop_remote_inference_process(AppHandle& /*app*/,
                                                    const std::optional<db::SharedConnection>& connection,
                                                    RemoteInferenceProcess& table,
                                                    std::string_view nickname) {
  const process::StopOutcome outcome =
      process::stop_table_child(table, nickname, command_log_service::record_stop(connection));
  if (!outcome.found) return err("No inference process found for nickname: " + std::string(nickname));
  // A failed kill is only logged: the caller still gets the success text, and a start that is
  // replacing this child goes on.
  if (outcome.kill_error) {
    if (auto path = inference_log_path()) {
      log::append_log_line(*path, "inference", "Failed to kill inference process: " + *outcome.kill_error);
    }
  }
  return "Inference script stop command sent for nickname: " + std::string(nickname);
}

}  // namespace quorin::remote_control
