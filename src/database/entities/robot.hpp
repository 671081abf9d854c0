#pragma once
// Table `robot`: the robot templates, one row per kind of robot the program knows.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json/json.hpp"
#include "core/types/datetime.hpp"
#include "database/entity.hpp"

namespace quorin::robot {

// The robot type of the arm this system drives, under which the runs on it (remote
// teleoperation and inference, the kiosk's robot host) find its robot template.
inline constexpr std::string_view kKestrovaRobotType = "kestrova";

// Fields in declaration order; `robot_type` is the seventh field although it is the last
// column of the table (rows are read and written by column name).
struct Model {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> long_name;
  std::optional<std::string> description;
  std::optional<std::string> short_description;
  std::optional<std::string> image;
  std::optional<std::string> robot_type;
  std::optional<std::string> github_url;
  std::optional<DateTime> created_at;
  std::optional<DateTime> updated_at;
  std::optional<DateTime> deleted_at;
  friend bool operator==(const Model&, const Model&) = default;
};

struct Entity {
  using Model = robot::Model;
  static constexpr std::string_view kTable = "robot";
  static constexpr auto kColumns = std::make_tuple(
      db::column("id", &Model::id), db::column("name", &Model::name),
      db::column("long_name", &Model::long_name), db::column("description", &Model::description),
      db::column("short_description", &Model::short_description), db::column("image", &Model::image),
      db::column("robot_type", &Model::robot_type), db::column("github_url", &Model::github_url),
      db::column("created_at", &Model::created_at), db::column("updated_at", &Model::updated_at),
      db::column("deleted_at", &Model::deleted_at));
};

using ChangeSet = db::ChangeSet<Entity>;

// Reads the record from the columns prefix + column name ("" for a plain select).
[[nodiscard]] Expected<Model> robot_from_row(const db::Row& row, std::string_view prefix = {});

// A new template: a fresh UUID v7 id, every text none, created_at and updated_at from two
// clock readings, deleted_at none; every column set.
[[nodiscard]] ChangeSet new_robot_record();

}  // namespace quorin::robot

template <>
struct quorin::json::Record<quorin::robot::Model> {
  static constexpr std::string_view name = "Model";
  static constexpr unsigned operations = json::kEncode;
  static constexpr auto fields = db::json_fields<quorin::robot::Entity>();
};
