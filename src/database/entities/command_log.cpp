#include "database/entities/command_log.hpp"

#include "main/types/uuid.hpp"

namespace quorin::command_log {

Expected<Model> command_log_from_row(const db::Row& row, std::string_view prefix) {
  return db::read_row<Entity>(row, prefix);
}

ChangeSet new_command_log_record() {
  using Text = std::optional<std::string>;
  using Time = std::optional<DateTime>;
  ChangeSet record;
  record.id = db::set_value(new_uuid_v7());
  record.command = db::set_value(std::string());
  record.description = db::set_value<Text>(std::nullopt);
  record.status = db::set_value(std::string("running"));
  record.exit_code = db::set_value<std::optional<std::int32_t>>(std::nullopt);
  record.output = db::set_value<Text>(std::nullopt);
  record.error_message = db::set_value<Text>(std::nullopt);
  record.robot_id = db::set_value<Text>(std::nullopt);
  record.owned_robot_id = db::set_value<Text>(std::nullopt);
  record.execution_time_ms = db::set_value<std::optional<std::int64_t>>(std::nullopt);
  record.started_at = db::set_value(DateTime::now());
  record.completed_at = db::set_value<Time>(std::nullopt);
  record.created_at = db::set_value<Time>(DateTime::now());
  record.updated_at = db::set_value<Time>(DateTime::now());
  record.deleted_at = db::set_value<Time>(std::nullopt);
  return record;
}

Expected<Model> insert_command_log(db::Connection& connection, ChangeSet record) {
  return db::insert<Entity>(connection, std::move(record));
}

}  // namespace quorin::command_log
