/*
 * Maps command_log rows to records, builds the change set of a starting run and stores it.
 */
#include "database/entities/command_log.hpp"

#include "core/types/uuid.hpp"

namespace quorin::command_log {

Expected<Model> command_log_from_row(const db::Row& row, std::string_view prefix) {
  return db::read_row<Entity>(row, prefix);
}

ChangeSet new_command_log_record() {
  Model model;
  model.id = new_uuid_v7();
  model.status = "running";
  model.started_at = DateTime::now();
  model.created_at = DateTime::now();
  model.updated_at = DateTime::now();
  return ChangeSet::from_model(std::move(model), db::ValueState::Set);
}

// Needs the connection free: called by a thread that holds a Session, it waits for itself until
// the acquire time-out.
Expected<Model> insert_command_log(db::Connection& connection, const ChangeSet& record) {
  return db::insert<Entity>(connection, record);
}

}  // namespace quorin::command_log
