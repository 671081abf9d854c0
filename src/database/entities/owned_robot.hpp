#pragma once
// Table `owned_robot`: the robots the user registered, each an instance of one template and
// known by its unique nickname.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "database/entity.hpp"
#include "main/json/json.hpp"
#include "main/types/datetime.hpp"

namespace quorin::owned_robot {

struct Model {
  std::string id;
  std::string robot_id;
  std::optional<std::string> nickname;
  DateTime registration_date;
  DateTime confirmation_date;
  DateTime last_active_date;
  std::optional<DateTime> created_at;
  std::optional<DateTime> updated_at;
  std::optional<DateTime> deleted_at;
  friend bool operator==(const Model&, const Model&) = default;
};

enum class Column : std::size_t {
  Id,
  RobotId,
  Nickname,
  RegistrationDate,
  ConfirmationDate,
  LastActiveDate,
  CreatedAt,
  UpdatedAt,
  DeletedAt,
};

struct Entity;

// from_model, get and take come from db::ChangeSetOps.
struct ChangeSet : db::ChangeSetOps<Entity, Model, Column> {
  db::ActiveValue<std::string> id;
  db::ActiveValue<std::string> robot_id;
  db::ActiveValue<std::optional<std::string>> nickname;
  db::ActiveValue<DateTime> registration_date;
  db::ActiveValue<DateTime> confirmation_date;
  db::ActiveValue<DateTime> last_active_date;
  db::ActiveValue<std::optional<DateTime>> created_at;
  db::ActiveValue<std::optional<DateTime>> updated_at;
  db::ActiveValue<std::optional<DateTime>> deleted_at;
};

struct Entity {
  using Model = owned_robot::Model;
  using ChangeSet = owned_robot::ChangeSet;
  using Column = owned_robot::Column;
  static constexpr std::string_view kTable = "owned_robot";
  static constexpr auto kColumns = std::make_tuple(
      db::column("id", &Model::id, &ChangeSet::id),
      db::column("robot_id", &Model::robot_id, &ChangeSet::robot_id),
      db::column("nickname", &Model::nickname, &ChangeSet::nickname),
      db::column("registration_date", &Model::registration_date, &ChangeSet::registration_date),
      db::column("confirmation_date", &Model::confirmation_date, &ChangeSet::confirmation_date),
      db::column("last_active_date", &Model::last_active_date, &ChangeSet::last_active_date),
      db::column("created_at", &Model::created_at, &ChangeSet::created_at),
      db::column("updated_at", &Model::updated_at, &ChangeSet::updated_at),
      db::column("deleted_at", &Model::deleted_at, &ChangeSet::deleted_at));
};

[[nodiscard]] Expected<Model> owned_robot_from_row(const db::Row& row, std::string_view prefix = {});

// A new owned robot of the template robot_id: a fresh UUID v7 id, nickname none (the caller
// sets it), the three dates, created_at and updated_at from one clock reading.
[[nodiscard]] ChangeSet new_owned_robot_record(std::string robot_id);

}  // namespace quorin::owned_robot

template <>
struct quorin::json::Record<quorin::owned_robot::Model> {
  using M = quorin::owned_robot::Model;
  static constexpr std::string_view name = "Model";
  static constexpr unsigned operations = json::kEncode;
  static constexpr auto fields = std::make_tuple(
      json::field("id", &M::id), json::field("robot_id", &M::robot_id), json::field("nickname", &M::nickname),
      json::field("registration_date", &M::registration_date),
      json::field("confirmation_date", &M::confirmation_date),
      json::field("last_active_date", &M::last_active_date), json::field("created_at", &M::created_at),
      json::field("updated_at", &M::updated_at), json::field("deleted_at", &M::deleted_at));
};
