#pragma once
// Table `command_log`: one row per robot process the program started and per row the
// command-log commands add. The column `profile_id` is not mapped: the program never writes
// or reads it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "database/entity.hpp"
#include "main/json/json.hpp"
#include "main/types/datetime.hpp"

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

enum class Column : std::size_t {
  Id,
  Command,
  Description,
  Status,
  ExitCode,
  Output,
  ErrorMessage,
  RobotId,
  OwnedRobotId,
  ExecutionTimeMs,
  StartedAt,
  CompletedAt,
  CreatedAt,
  UpdatedAt,
  DeletedAt,
};

struct Entity;

// from_model, get and take come from db::ChangeSetOps.
struct ChangeSet : db::ChangeSetOps<Entity, Model, Column> {
  db::ActiveValue<std::string> id;
  db::ActiveValue<std::string> command;
  db::ActiveValue<std::optional<std::string>> description;
  db::ActiveValue<std::string> status;
  db::ActiveValue<std::optional<std::int32_t>> exit_code;
  db::ActiveValue<std::optional<std::string>> output;
  db::ActiveValue<std::optional<std::string>> error_message;
  db::ActiveValue<std::optional<std::string>> robot_id;
  db::ActiveValue<std::optional<std::string>> owned_robot_id;
  db::ActiveValue<std::optional<std::int64_t>> execution_time_ms;
  db::ActiveValue<DateTime> started_at;
  db::ActiveValue<std::optional<DateTime>> completed_at;
  db::ActiveValue<std::optional<DateTime>> created_at;
  db::ActiveValue<std::optional<DateTime>> updated_at;
  db::ActiveValue<std::optional<DateTime>> deleted_at;
};

struct Entity {
  using Model = command_log::Model;
  using ChangeSet = command_log::ChangeSet;
  using Column = command_log::Column;
  static constexpr std::string_view kTable = "command_log";
  static constexpr auto kColumns = std::make_tuple(
      db::column("id", &Model::id, &ChangeSet::id),
      db::column("command", &Model::command, &ChangeSet::command),
      db::column("description", &Model::description, &ChangeSet::description),
      db::column("status", &Model::status, &ChangeSet::status),
      db::column("exit_code", &Model::exit_code, &ChangeSet::exit_code),
      db::column("output", &Model::output, &ChangeSet::output),
      db::column("error_message", &Model::error_message, &ChangeSet::error_message),
      db::column("robot_id", &Model::robot_id, &ChangeSet::robot_id),
      db::column("owned_robot_id", &Model::owned_robot_id, &ChangeSet::owned_robot_id),
      db::column("execution_time_ms", &Model::execution_time_ms, &ChangeSet::execution_time_ms),
      db::column("started_at", &Model::started_at, &ChangeSet::started_at),
      db::column("completed_at", &Model::completed_at, &ChangeSet::completed_at),
      db::column("created_at", &Model::created_at, &ChangeSet::created_at),
      db::column("updated_at", &Model::updated_at, &ChangeSet::updated_at),
      db::column("deleted_at", &Model::deleted_at, &ChangeSet::deleted_at));
};

[[nodiscard]] Expected<Model> command_log_from_row(const db::Row& row, std::string_view prefix = {});

// A new "running" row: a fresh UUID v7 id, command empty, started_at, created_at and
// updated_at from three clock readings in that order, everything else none; every column set.
[[nodiscard]] ChangeSet new_command_log_record();

// The insert of a change set, with the stored row read back by its id.
[[nodiscard]] Expected<Model> insert_command_log(db::Connection& connection, ChangeSet record);

}  // namespace quorin::command_log

template <>
struct quorin::json::Record<quorin::command_log::Model> {
  using M = quorin::command_log::Model;
  static constexpr std::string_view name = "Model";
  static constexpr unsigned operations = json::kEncode | json::kDecodeValue;
  static constexpr auto fields = std::make_tuple(
      json::field("id", &M::id), json::field("command", &M::command),
      json::field("description", &M::description), json::field("status", &M::status),
      json::field("exit_code", &M::exit_code), json::field("output", &M::output),
      json::field("error_message", &M::error_message), json::field("robot_id", &M::robot_id),
      json::field("owned_robot_id", &M::owned_robot_id),
      json::field("execution_time_ms", &M::execution_time_ms), json::field("started_at", &M::started_at),
      json::field("completed_at", &M::completed_at), json::field("created_at", &M::created_at),
      json::field("updated_at", &M::updated_at), json::field("deleted_at", &M::deleted_at));
};
