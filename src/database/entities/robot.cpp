#include "database/entities/robot.hpp"

#include "main/types/uuid.hpp"

namespace quorin::robot {

Expected<Model> robot_from_row(const db::Row& row, std::string_view prefix) {
  return db::read_row<Entity>(row, prefix);
}

ChangeSet new_robot_record() {
  ChangeSet record;
  record.id = db::set_value(new_uuid_v7());
  record.name = db::set_value<std::optional<std::string>>(std::nullopt);
  record.long_name = db::set_value<std::optional<std::string>>(std::nullopt);
  record.description = db::set_value<std::optional<std::string>>(std::nullopt);
  record.short_description = db::set_value<std::optional<std::string>>(std::nullopt);
  record.image = db::set_value<std::optional<std::string>>(std::nullopt);
  record.robot_type = db::set_value<std::optional<std::string>>(std::nullopt);
  record.github_url = db::set_value<std::optional<std::string>>(std::nullopt);
  record.created_at = db::set_value<std::optional<DateTime>>(DateTime::now());
  record.updated_at = db::set_value<std::optional<DateTime>>(DateTime::now());
  record.deleted_at = db::set_value<std::optional<DateTime>>(std::nullopt);
  return record;
}

}  // namespace quorin::robot
