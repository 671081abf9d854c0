#pragma once
// Table `robot`: the robot templates, one row per kind of robot the program knows.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "database/entity.hpp"
#include "main/json/json.hpp"
#include "main/types/datetime.hpp"

namespace quorin::robot {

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

enum class Column : std::size_t {
  Id,
  Name,
  LongName,
  Description,
  ShortDescription,
  Image,
  RobotType,
  GithubUrl,
  CreatedAt,
  UpdatedAt,
  DeletedAt,
};

struct Entity;

// from_model, get and take come from db::ChangeSetOps.
struct ChangeSet : db::ChangeSetOps<Entity, Model, Column> {
  db::ActiveValue<std::string> id;
  db::ActiveValue<std::optional<std::string>> name;
  db::ActiveValue<std::optional<std::string>> long_name;
  db::ActiveValue<std::optional<std::string>> description;
  db::ActiveValue<std::optional<std::string>> short_description;
  db::ActiveValue<std::optional<std::string>> image;
  db::ActiveValue<std::optional<std::string>> robot_type;
  db::ActiveValue<std::optional<std::string>> github_url;
  db::ActiveValue<std::optional<DateTime>> created_at;
  db::ActiveValue<std::optional<DateTime>> updated_at;
  db::ActiveValue<std::optional<DateTime>> deleted_at;
};

struct Entity {
  using Model = robot::Model;
  using ChangeSet = robot::ChangeSet;
  using Column = robot::Column;
  static constexpr std::string_view kTable = "robot";
  static constexpr auto kColumns = std::make_tuple(
      db::column("id", &Model::id, &ChangeSet::id), db::column("name", &Model::name, &ChangeSet::name),
      db::column("long_name", &Model::long_name, &ChangeSet::long_name),
      db::column("description", &Model::description, &ChangeSet::description),
      db::column("short_description", &Model::short_description, &ChangeSet::short_description),
      db::column("image", &Model::image, &ChangeSet::image),
      db::column("robot_type", &Model::robot_type, &ChangeSet::robot_type),
      db::column("github_url", &Model::github_url, &ChangeSet::github_url),
      db::column("created_at", &Model::created_at, &ChangeSet::created_at),
      db::column("updated_at", &Model::updated_at, &ChangeSet::updated_at),
      db::column("deleted_at", &Model::deleted_at, &ChangeSet::deleted_at));
};

// Reads the record from the columns prefix + column name ("" for a plain select).
[[nodiscard]] Expected<Model> robot_from_row(const db::Row& row, std::string_view prefix = {});

// A new template: a fresh UUID v7 id, every text none, created_at and updated_at from two
// clock readings, deleted_at none; every column set.
[[nodiscard]] ChangeSet new_robot_record();

}  // namespace quorin::robot

template <>
struct quorin::json::Record<quorin::robot::Model> {
  using M = quorin::robot::Model;
  static constexpr std::string_view name = "Model";
  static constexpr unsigned operations = json::kEncode;
  static constexpr auto fields = std::make_tuple(
      json::field("id", &M::id), json::field("name", &M::name), json::field("long_name", &M::long_name),
      json::field("description", &M::description), json::field("short_description", &M::short_description),
      json::field("image", &M::image), json::field("robot_type", &M::robot_type),
      json::field("github_url", &M::github_url), json::field("created_at", &M::created_at),
      json::field("updated_at", &M::updated_at), json::field("deleted_at", &M::deleted_at));
};
