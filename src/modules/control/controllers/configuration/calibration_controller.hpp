#pragma once
// Commands that run the runtime's calibration and configuration-detection scripts and wait for
// them. Each needs the database, to record its runs.

#include "main/handle/app_handle.hpp"
#include "main/json/json.hpp"
#include "main/models/control_config.hpp"
#include "main/result.hpp"

namespace quorin::calibration_controller {

[[nodiscard]] Status auto_calibrate(AppHandle& app, CalibrationConfig config);
[[nodiscard]] Status remote_auto_calibrate(AppHandle& app, RemoteCalibrationConfig config);
[[nodiscard]] Expected<json::Value> detect_config(AppHandle& app, ConfigConfig config);

}  // namespace quorin::calibration_controller
