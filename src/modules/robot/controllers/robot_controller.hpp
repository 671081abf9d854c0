/*
 * Declares the calls that list robot templates, fetch one by id and find or insert one; each takes
 * the AppHandle and returns a nodiscard Expected, so a failure travels as a value the caller has
 * to look at.
 */
#pragma once
// Command bodies of the robot-template commands: database lookup, then the service.

#include <optional>
#include <string>
#include <vector>

#include "database/entities/robot.hpp"
#include "main/handle/app_handle.hpp"
#include "main/result.hpp"

namespace quorin::robot_controller {

[[nodiscard]] Expected<std::vector<robot::Model>> get_all_robots(AppHandle& app);
[[nodiscard]] Expected<std::optional<robot::Model>> get_robot_by_id(AppHandle& app, std::string id);
[[nodiscard]] Expected<robot::Model> upsert_robot_template(AppHandle& app,
                                                           std::optional<std::string> robot_type,
                                                           std::optional<std::string> robot_name);

}  // namespace quorin::robot_controller
