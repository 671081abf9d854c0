/*
 * Runs the robot commands, reading all robots, reading one by id and upserting a template, by
 * fetching the connection from the app and calling robot_service. A failed connection lookup is
 * returned before the service is reached.
 */
#include "modules/robot/controllers/robot_controller.hpp"

#include <utility>

#include "modules/robot/controllers/database_lookup.hpp"
#include "modules/robot/services/robot_service.hpp"

namespace quorin::robot_controller {

Expected<std::vector<robot::Model>> get_all_robots(AppHandle& app) {
  auto connection = registry::database_connection(app);
  if (!connection) return std::move(connection).take_error();
  return robot_service::get_all_robots(**connection);
}

Expected<std::optional<robot::Model>> get_robot_by_id(AppHandle& app, std::string id) {
  auto connection = registry::database_connection(app);
  if (!connection) return std::move(connection).take_error();
  return robot_service::get_robot_by_id(**connection, id);
}

Expected<robot::Model> upsert_robot_template(AppHandle& app, std::optional<std::string> robot_type,
                                             std::optional<std::string> robot_name) {
  auto connection = registry::database_connection(app);
  if (!connection) return std::move(connection).take_error();
  // Both optionals are handed on unchecked, so what an absent type or name means is decided by the
  // service.
  return robot_service::upsert_robot_template(**connection, std::move(robot_type), std::move(robot_name));
}

}  // namespace quorin::robot_controller
