/*
 * Runs the calibration script and turns each outcome into a Status and log lines. The two whole
 * runs check the names first, log a start line, then go through run_recorded_script, whose own
 * errors are kept apart from a script that ran without success. The local run takes two sides in
 * turn through run_calibration_step and stops at the first error; the remote run builds its single
 * command itself. No state is kept between calls.
 */
#include "modules/control/services/configuration/calibration_service.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/console.hpp"
#include "modules/control/services/configuration/script_run.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/log_files/rotating_log.hpp"

namespace quorin::configuration {

namespace {

constexpr std::string_view kLogPrefix = "calibration";
constexpr std::string_view kStartFailed = "Failed to auto calibrate: ";
constexpr std::string_view kScriptFailed = "Python script failed: ";

// A failed log write never changes the outcome of a calibration.
void log_line(std::string_view text) {
  static_cast<void>(log::append_app_log(log::kRobotActionsLog, kLogPrefix, text));
}

std::string_view failure_label(CalibrationSide side) {
  return side == CalibrationSide::Robot ? "Auto calibrate robot failed: "
                                        : "Auto calibrate teleoperator failed: ";
}

// The script makes folder and file names of the robot type and the nickname (the robot id):
// each must be one plain path segment.
Status check_names(std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    if (Status ok = directory::check_path_segment(name); !ok) return ok;
  }
  return {};
}

// flag("--robot.id=", "arm1") gives "--robot.id=arm1": name and value form one argument, and the
// name must bring its own equals sign.
std::string flag(std::string_view name, std::string_view value) {
  std::string text(name);
  text.append(value);
  return text;
}

}  // namespace

// Takes the names as given: run_auto_calibrate has checked them before its first step.
Status run_calibration_step(const std::shared_ptr<db::Connection>& connection, CalibrationSide side,
                            std::string_view type, std::string_view id, std::string_view port) {
  const bool robot = side == CalibrationSide::Robot;
  ScriptRun run;
  run.args = {"python", std::string(kAutoCalibrateScript),
              flag(robot ? "--robot.type=" : "--teleop.type=", type),
              flag(robot ? "--robot.id=" : "--teleop.id=", id),
              flag(robot ? "--robot.port=" : "--teleop.port=", port)};
  run.robot_type = std::string(type);
  run.nickname = std::string(id);
  run.start_failure_prefix = kStartFailed;
  auto outcome = run_recorded_script(connection, run);
  // An error here is passed on without a log line; the loop in run_auto_calibrate writes it. A
  // script that ran and failed is logged below with its bare standard error, then by that loop as
  // "Auto calibrate robot failed: Python script failed: ...".
  if (!outcome) return std::move(outcome).take_error();
  if (outcome->succeeded) return {};
  log_line(std::string(failure_label(side)) + outcome->stderr_text);
  return err(std::string(kScriptFailed) + outcome->stderr_text);
}

Status run_auto_calibrate(const CalibrationConfig& config,
                          const std::shared_ptr<db::Connection>& connection) {
  // Checked before the start line and the first script, so a refused name ends the call with
  // nothing run.
  if (Status ok = check_names({config.nickname, config.robot_type, config.teleop_type}); !ok) return ok;
  using platform::shortened;
  log_line("Auto calibrate started: nickname=" + shortened(config.nickname) +
           ", robot_type=" + shortened(config.robot_type) + ", teleop_type=" + shortened(config.teleop_type) +
           ", robot_port=" + shortened(config.robot_port) + ", teleop_port=" + shortened(config.teleop_port));
  // The array order is the run order. The members refer to strings inside config, which outlives
  // the loop, so no string is copied here.
  const struct {
    CalibrationSide side;
    const std::string& type;
    const std::string& port;
  } steps[] = {{CalibrationSide::Robot, config.robot_type, config.robot_port},
               {CalibrationSide::Teleoperator, config.teleop_type, config.teleop_port}};
  for (const auto& step : steps) {
    // One nickname serves as both ids: for "a1" the runs get --robot.id=a1 and --teleop.id=a1.
    if (Status done = run_calibration_step(connection, step.side, step.type, config.nickname, step.port);
        !done) {
      log_line(std::string(failure_label(step.side)) + done.error());
      return done;
    }
  }
  log_line("Auto calibrate completed successfully");
  return {};
}

Status run_remote_auto_calibrate(const RemoteCalibrationConfig& config,
                                 const std::shared_ptr<db::Connection>& connection) {
  if (Status ok = check_names({config.nickname, config.robot_type}); !ok) return ok;
  log_line("Remote auto calibrate started: nickname=" + platform::shortened(config.nickname) +
           ", robot_type=" + platform::shortened(config.robot_type) +
           ", full_reset=" + (config.full_reset ? "true" : "false"));
  ScriptRun run;
  run.args = {"python", std::string(kAutoCalibrateScript), flag("--robot.type=", config.robot_type),
              flag("--robot.id=", config.nickname)};
  // When full_reset is false the command keeps its four elements and says nothing of a reset,
  // rather than passing False.
  if (config.full_reset) run.args.emplace_back("--full_reset=True");
  run.robot_type = config.robot_type;
  run.nickname = config.nickname;
  run.start_failure_prefix = kStartFailed;
  auto outcome = run_recorded_script(connection, run);
  // Without an outcome there is no script output to report, so the error is returned as it came.
  if (!outcome) return std::move(outcome).take_error();
  if (outcome->succeeded) {
    log_line("Remote auto calibrate completed successfully");
    return {};
  }
  log_line("Remote auto calibrate failed: " + outcome->stderr_text);
  return err(std::string(kScriptFailed) + outcome->stderr_text);
}

}  // namespace quorin::configuration
