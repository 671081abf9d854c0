#pragma once
// Table `owned_robot`: the robots the user registered, each an instance of one template and
// known by its unique nickname.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json/json.hpp"
#include "core/types/datetime.hpp"
#include "database/entity.hpp"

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

struct Entity {
  using Model = owned_robot::Model;
  static constexpr std::string_view kTable = "owned_robot";
  static constexpr auto kColumns = std::make_tuple(
      db::column("id", &Model::id), db::column("robot_id", &Model::robot_id),
      db::column("nickname", &Model::nickname), db::column("registration_date", &Model::registration_date),
      db::column("confirmation_date", &Model::confirmation_date),
      db::column("last_active_date", &Model::last_active_date), db::column("created_at", &Model::created_at),
      db::column("updated_at", &Model::updated_at), db::column("deleted_at", &Model::deleted_at));
};

using ChangeSet = db::ChangeSet<Entity>;

[[nodiscard]] Expected<Model> owned_robot_from_row(const db::Row& row, std::string_view prefix = {});

// A new owned robot of the template robot_id: a fresh UUID v7 id, nickname none (the caller
// sets it), the three dates, created_at and updated_at from one clock reading.
[[nodiscard]] ChangeSet new_owned_robot_record(std::string robot_id);

}  // namespace quorin::owned_robot

template <>
struct quorin::json::Record<quorin::owned_robot::Model> {
  static constexpr std::string_view name = "Model";
  static constexpr unsigned operations = json::kEncode;
  static constexpr auto fields = db::json_fields<quorin::owned_robot::Entity>();
};
