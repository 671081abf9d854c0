/*
 * Runs the detection script through run_recorded_script and parses what it printed into a JSON
 * value; a failed start, a failed script and unreadable output each get their own error prefix.
 */
#include "modules/control/services/configuration/config_detection_service.hpp"

#include <string>
#include <utility>

#include "modules/control/services/configuration/script_run.hpp"

namespace quorin::configuration {

Expected<json::Value> run_detect_config(const ConfigConfig& config,
                                        const std::shared_ptr<db::Connection>& connection) {
  ScriptRun run;
  run.args = {"python", std::string(kAutoConfigScript)};
  run.robot_type = config.robot_type;
  run.nickname = config.nickname;
  run.start_failure_prefix = "Failed to detect config: ";
  auto outcome = run_recorded_script(connection, run);
  if (!outcome) return std::move(outcome).take_error();
  if (!outcome->succeeded) return err("Python script failed: " + outcome->stderr_text);
  // Parsed only after success, so the output of a failed script is not taken for a configuration
  // even when it is valid JSON.
  auto value = json::parse(outcome->stdout_text);
  if (!value) return err("Failed to parse JSON output: " + value.error());
  return value;
}

}  // namespace quorin::configuration
