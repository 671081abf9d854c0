/*
 * Runs the owned-robot commands by fetching the database connection from the app and passing the
 * request to owned_robot_service. Each function looks the connection up afresh and returns the
 * lookup's error before the service is called. No state is kept between calls.
 */
#include "modules/robot/controllers/owned_robot_controller.hpp"

#include <utility>

#include "modules/robot/controllers/database_lookup.hpp"
#include "modules/robot/services/owned_robot_service.hpp"

namespace quorin::owned_robot_controller {

Expected<owned_robot::Model> add_owned_robot(AppHandle& app, AddOwnedRobotRequest request) {
  auto connection = registry::database_connection(app);
  if (!connection) return std::move(connection).take_error();
  // The first dereference opens the Expected, the second the shared pointer. The local pointer
  // keeps the connection alive until the service returns.
  return owned_robot_service::add_owned_robot(**connection, request);
}

Expected<std::vector<OwnedRobotWithRobot>> get_owned_robots(AppHandle& app) {
  auto connection = registry::database_connection(app);
  if (!connection) return std::move(connection).take_error();
  return owned_robot_service::get_owned_robots(**connection);
}

Expected<std::optional<OwnedRobotWithRobot>> get_owned_robot_by_id(AppHandle& app, std::string id) {
  auto connection = registry::database_connection(app);
  if (!connection) return std::move(connection).take_error();
  return owned_robot_service::get_owned_robot_by_id(**connection, id);
}

Expected<std::optional<OwnedRobotWithRobot>> get_owned_robot_by_nickname(AppHandle& app,
                                                                         std::string nickname) {
  auto connection = registry::database_connection(app);
  if (!connection) return std::move(connection).take_error();
  return owned_robot_service::get_owned_robot_by_nickname(**connection, nickname);
}

Status delete_owned_robot(AppHandle& app, std::string id) {
  auto connection = registry::database_connection(app);
  // Status carries only success or an error, so the lookup's error can be passed on as it is.
  if (!connection) return std::move(connection).take_error();
  return owned_robot_service::delete_owned_robot(**connection, id);
}

}  // namespace quorin::owned_robot_controller
