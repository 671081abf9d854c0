/*
 * Offers adding, listing, finding and deleting owned robots to callers that hold only an
 * AppHandle. The reading calls answer with OwnedRobotWithRobot, while adding answers with the
 * plain owned_robot::Model.
 */
#pragma once
// Command bodies of the owned-robot commands: database lookup, then the service.

#include <optional>
#include <string>
#include <vector>

#include "database/entities/joined.hpp"
#include "database/entities/owned_robot.hpp"
#include "main/handle/app_handle.hpp"
#include "main/models/listing.hpp"
#include "main/result.hpp"

namespace quorin::owned_robot_controller {

[[nodiscard]] Expected<owned_robot::Model> add_owned_robot(AppHandle& app, AddOwnedRobotRequest request);
[[nodiscard]] Expected<std::vector<OwnedRobotWithRobot>> get_owned_robots(AppHandle& app);
// The optional inside the Expected lets a lookup without a match be told apart from one that
// failed.
[[nodiscard]] Expected<std::optional<OwnedRobotWithRobot>> get_owned_robot_by_id(AppHandle& app,
                                                                                 std::string id);
[[nodiscard]] Expected<std::optional<OwnedRobotWithRobot>> get_owned_robot_by_nickname(AppHandle& app,
                                                                                       std::string nickname);
// Answers null.
[[nodiscard]] Status delete_owned_robot(AppHandle& app, std::string id);

}  // namespace quorin::owned_robot_controller
