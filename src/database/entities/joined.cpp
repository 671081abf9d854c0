/*
 * Reads left-joined rows into flat records, leaving the column work to db::read_joined_row.
 */
#include "database/entities/joined.hpp"

namespace quorin {

Expected<OwnedRobotWithRobot> owned_robot_with_robot_from_row(const db::Row& row) {
  auto pair = db::read_joined_row<owned_robot::Entity>(row);
  if (!pair) return std::move(pair).take_error();
  // The inner braces fill the base-class part, the first table's columns; the second value fills
  // the robot member.
  return OwnedRobotWithRobot{{std::move(pair->first)}, std::move(pair->second)};
}

Expected<CommandLogWithRobot> command_log_with_robot_from_row(const db::Row& row) {
  auto pair = db::read_joined_row<command_log::Entity>(row);
  if (!pair) return std::move(pair).take_error();
  return CommandLogWithRobot{{std::move(pair->first)}, std::move(pair->second)};
}

}  // namespace quorin
