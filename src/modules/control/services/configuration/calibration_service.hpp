#pragma once
// Automatic calibration: the runtime's calibration script run for a robot (and, for
// auto_calibrate, then for its leader arm), each run waited for, recorded in the command log and
// reported in robot-actions.log with the prefix "calibration".

#include <memory>
#include <string_view>

#include "core/models/control_config.hpp"
#include "core/result.hpp"
#include "database/database.hpp"

namespace quorin::configuration {

inline constexpr std::string_view kAutoCalibrateScript =
    "src/lerobot/scripts/kestrova/calibration/auto_calibrate.py";

enum class CalibrationSide { Robot, Teleoperator };

// One run for one side: "--robot.type=", "--robot.id=", "--robot.port=" (or the "--teleop."
// forms). Errors: those of run_recorded_script, or "Python script failed: " and the script's
// standard error, which is also logged behind the side's failure label.
[[nodiscard]] Status run_calibration_step(const std::shared_ptr<db::Connection>& connection,
                                          CalibrationSide side, std::string_view type, std::string_view id,
                                          std::string_view port);

// The robot run, then the teleoperator run; the second is not started when the first fails.
[[nodiscard]] Status run_auto_calibrate(const CalibrationConfig& config,
                                        const std::shared_ptr<db::Connection>& connection);

// One run for the robot without a port, with "--full_reset=True" last when asked.
[[nodiscard]] Status run_remote_auto_calibrate(const RemoteCalibrationConfig& config,
                                               const std::shared_ptr<db::Connection>& connection);

}  // namespace quorin::configuration
