#pragma once
// Two-table reads: an owned robot or a command-log row with its robot template, joined on
// robot_id with a left join. The first record is read from columns "A_...", the template
// from "B_..."; a template that cannot be read (no row matched the join) is none.

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "database/entities/command_log.hpp"
#include "database/entities/owned_robot.hpp"
#include "database/entities/robot.hpp"
#include "database/entity.hpp"

namespace quorin {

inline constexpr std::string_view kFirstPrefix = "A_";
inline constexpr std::string_view kRobotPrefix = "B_";

// Written as one flat object: the nine owned-robot keys, then `robot` (a template or null).
struct OwnedRobotWithRobot : owned_robot::Model {
  std::optional<robot::Model> robot;
  friend bool operator==(const OwnedRobotWithRobot&, const OwnedRobotWithRobot&) = default;
};

// Written as one flat object: the fifteen command-log keys, then `robot`.
struct CommandLogWithRobot : command_log::Model {
  std::optional<robot::Model> robot;
  friend bool operator==(const CommandLogWithRobot&, const CommandLogWithRobot&) = default;
};

namespace db {

// SELECT "first".<cols> AS "A_<col>", "robot".<cols> AS "B_<col>" FROM "first" LEFT JOIN
// "robot" ON "first"."robot_id" = "robot"."id"; callers append WHERE / ORDER BY / LIMIT.
template <class First>
[[nodiscard]] std::string joined_select_sql() {
  const std::string first = quote_identifier(First::kTable);
  return "SELECT " + select_list<First>(kFirstPrefix) + ", " + select_list<robot::Entity>(kRobotPrefix) +
         " FROM " + first + " LEFT JOIN \"robot\" ON " + first + ".\"robot_id\" = \"robot\".\"id\"";
}

// One joined row: the first record (its failure fails the read) and the template or none.
template <class First>
[[nodiscard]] Expected<std::pair<typename First::Model, std::optional<robot::Model>>> read_joined_row(
    const Row& row) {
  auto first = read_row<First>(row, kFirstPrefix);
  if (!first) return std::move(first).take_error();
  auto template_record = read_row<robot::Entity>(row, kRobotPrefix);
  std::optional<robot::Model> robot_record;
  if (template_record) robot_record = std::move(*template_record);
  return std::pair{std::move(*first), std::move(robot_record)};
}

}  // namespace db

[[nodiscard]] Expected<OwnedRobotWithRobot> owned_robot_with_robot_from_row(const db::Row& row);
[[nodiscard]] Expected<CommandLogWithRobot> command_log_with_robot_from_row(const db::Row& row);

}  // namespace quorin

template <>
struct quorin::json::Record<quorin::OwnedRobotWithRobot> {
  using M = quorin::OwnedRobotWithRobot;
  template <class T>
  using F = json::Field<M, T>;
  static constexpr std::string_view name = "OwnedRobotWithRobot";
  static constexpr unsigned operations = json::kEncode;
  static constexpr auto fields =
      std::make_tuple(F<std::string>{"id", &M::id}, F<std::string>{"robot_id", &M::robot_id},
                      F<std::optional<std::string>>{"nickname", &M::nickname},
                      F<quorin::DateTime>{"registration_date", &M::registration_date},
                      F<quorin::DateTime>{"confirmation_date", &M::confirmation_date},
                      F<quorin::DateTime>{"last_active_date", &M::last_active_date},
                      F<std::optional<quorin::DateTime>>{"created_at", &M::created_at},
                      F<std::optional<quorin::DateTime>>{"updated_at", &M::updated_at},
                      F<std::optional<quorin::DateTime>>{"deleted_at", &M::deleted_at},
                      F<std::optional<quorin::robot::Model>>{"robot", &M::robot});
};

template <>
struct quorin::json::Record<quorin::CommandLogWithRobot> {
  using M = quorin::CommandLogWithRobot;
  template <class T>
  using F = json::Field<M, T>;
  using Text = std::optional<std::string>;
  using Time = std::optional<quorin::DateTime>;
  static constexpr std::string_view name = "CommandLogWithRobot";
  static constexpr unsigned operations = json::kEncode;
  static constexpr auto fields = std::make_tuple(
      F<std::string>{"id", &M::id}, F<std::string>{"command", &M::command},
      F<Text>{"description", &M::description}, F<std::string>{"status", &M::status},
      F<std::optional<std::int32_t>>{"exit_code", &M::exit_code}, F<Text>{"output", &M::output},
      F<Text>{"error_message", &M::error_message}, F<Text>{"robot_id", &M::robot_id},
      F<Text>{"owned_robot_id", &M::owned_robot_id},
      F<std::optional<std::int64_t>>{"execution_time_ms", &M::execution_time_ms},
      F<quorin::DateTime>{"started_at", &M::started_at}, F<Time>{"completed_at", &M::completed_at},
      F<Time>{"created_at", &M::created_at}, F<Time>{"updated_at", &M::updated_at},
      F<Time>{"deleted_at", &M::deleted_at}, F<std::optional<quorin::robot::Model>>{"robot", &M::robot});
};
