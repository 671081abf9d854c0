#pragma once
// Table `command_log`: one row per robot process the program started and per row the
// command-log commands add. The column `profile_id` is not mapped: the program never writes
// or reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json/json.hpp"
#include "core/types/datetime.hpp"
#include "database/entity.hpp"

namespace quorin::command_log {

struct Model {
  std::string id;
  std::string command;
  std::optional<std::string> description;
  std::string status;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> output;
  std::optional<std::string> error_message;
  std::optional<std::string> robot_id;
  std::optional<std::string> owned_robot_id;
  std::optional<std::int64_t> execution_time_ms;
  DateTime started_at;
  std::optional<DateTime> completed_at;
  std::optional<DateTime> created_at;
  std::optional<DateTime> updated_at;
  std::optional<DateTime> deleted_at;
  friend bool operator==(const Model&, const Model&) = default;
};

struct Entity {
  using Model = command_log::Model;
  static constexpr std::string_view kTable = "command_log";
  static constexpr auto kColumns = std::make_tuple(
      db::column("id", &Model::id), db::column("command", &Model::command),
      db::column("description", &Model::description), db::column("status", &Model::status),
      db::column("exit_code", &Model::exit_code), db::column("output", &Model::output),
      db::column("error_message", &Model::error_message), db::column("robot_id", &Model::robot_id),
      db::column("owned_robot_id", &Model::owned_robot_id),
      db::column("execution_time_ms", &Model::execution_time_ms),
      db::column("started_at", &Model::started_at), db::column("completed_at", &Model::completed_at),
      db::column("created_at", &Model::created_at), db::column("updated_at", &Model::updated_at),
      db::column("deleted_at", &Model::deleted_at));
};

using ChangeSet = db::ChangeSet<Entity>;

[[nodiscard]] Expected<Model> command_log_from_row(const db::Row& row, std::string_view prefix = {});

// A new "running" row: a fresh UUID v7 id, command empty, started_at, created_at and
// updated_at from three clock readings in that order, everything else none; every column set.
[[nodiscard]] ChangeSet new_command_log_record();

// The insert of a change set, with the stored row read back by its id.
[[nodiscard]] Expected<Model> insert_command_log(db::Connection& connection, const ChangeSet& record);

}  // namespace quorin::command_log

template <>
struct quorin::json::Record<quorin::command_log::Model> {
  static constexpr std::string_view name = "Model";
  static constexpr unsigned operations = json::kEncode | json::kDecodeValue;
  static constexpr auto fields = db::json_fields<quorin::command_log::Entity>();
};
