#pragma once
// Robot templates: the live rows of `robot`, read by id or robot type, and the upsert that
// finds a template by robot type or name and inserts one when neither matches.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/database.hpp"
#include "database/entities/robot.hpp"

namespace quorin::robot_service {

// Every live template, in the order the store returns them.
[[nodiscard]] Expected<std::vector<robot::Model>> get_all_robots(db::Connection& connection);

// The live template with exactly this id.
[[nodiscard]] Expected<std::optional<robot::Model>> get_robot_by_id(db::Connection& connection,
                                                                    std::string_view id);

// The first live template whose robot_type equals the text exactly (case and blanks count).
[[nodiscard]] Expected<std::optional<robot::Model>> get_robot_by_type(db::Connection& connection,
                                                                      std::string_view robot_type);

// Both values are trimmed of Unicode white space; a blank value counts as absent. The live
// template of that robot type, else the live template of that name, is returned unchanged;
// otherwise a new template with the trimmed values is inserted and returned.
[[nodiscard]] Expected<robot::Model> upsert_robot_template(db::Connection& connection,
                                                           std::optional<std::string> robot_type,
                                                           std::optional<std::string> robot_name);

}  // namespace quorin::robot_service
