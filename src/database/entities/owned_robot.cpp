#include "database/entities/owned_robot.hpp"

#include "main/types/uuid.hpp"

namespace quorin::owned_robot {

Expected<Model> owned_robot_from_row(const db::Row& row, std::string_view prefix) {
  return db::read_row<Entity>(row, prefix);
}

ChangeSet new_owned_robot_record(std::string robot_id) {
  const DateTime now = DateTime::now();
  ChangeSet record;
  record.id = db::set_value(new_uuid_v7());
  record.robot_id = db::set_value(std::move(robot_id));
  record.nickname = db::set_value<std::optional<std::string>>(std::nullopt);
  record.registration_date = db::set_value(now);
  record.confirmation_date = db::set_value(now);
  record.last_active_date = db::set_value(now);
  record.created_at = db::set_value<std::optional<DateTime>>(now);
  record.updated_at = db::set_value<std::optional<DateTime>>(now);
  record.deleted_at = db::set_value<std::optional<DateTime>>(std::nullopt);
  return record;
}

}  // namespace quorin::owned_robot
