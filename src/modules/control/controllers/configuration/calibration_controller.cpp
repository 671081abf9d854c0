/*
 * Each command first takes a database connection from the app and then hands its config to the
 * matching service. When there is no connection, that error is the answer and the service is not
 * called, so no script starts.
 */
#include "modules/control/controllers/configuration/calibration_controller.hpp"

#include <utility>

#include "modules/control/services/configuration/calibration_service.hpp"
#include "modules/control/services/configuration/config_detection_service.hpp"
#include "modules/robot/controllers/database_lookup.hpp"

namespace quorin::calibration_controller {

Status auto_calibrate(AppHandle& app, CalibrationConfig config) {
  auto connection = registry::database_connection(app);
  if (!connection) return std::move(connection).take_error();
  return configuration::run_auto_calibrate(config, *connection);
}

Status remote_auto_calibrate(AppHandle& app, RemoteCalibrationConfig config) {
  auto connection = registry::database_connection(app);
  if (!connection) return std::move(connection).take_error();
  return configuration::run_remote_auto_calibrate(config, *connection);
}

// Answers with the service's JSON value, where the two calibrations give only success or an error.
Expected<json::Value> detect_config(AppHandle& app, ConfigConfig config) {
  auto connection = registry::database_connection(app);
  if (!connection) return std::move(connection).take_error();
  return configuration::run_detect_config(config, *connection);
}

}  // namespace quorin::calibration_controller
