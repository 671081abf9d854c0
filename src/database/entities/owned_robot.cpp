/*
 * Reads owned_robot rows into models through the entity's column list, and builds the change set
 * that a new record starts from.
 */
#include "database/entities/owned_robot.hpp"

#include "core/types/uuid.hpp"

namespace quorin::owned_robot {

Expected<Model> owned_robot_from_row(const db::Row& row, std::string_view prefix) {
  return db::read_row<Entity>(row, prefix);
}

ChangeSet new_owned_robot_record(std::string robot_id) {
  // Read once, so the five dates set below compare equal on a new record.
  const DateTime now = DateTime::now();
  Model model;
  model.id = new_uuid_v7();
  model.robot_id = std::move(robot_id);
  model.registration_date = now;
  model.confirmation_date = now;
  model.last_active_date = now;
  model.created_at = now;
  model.updated_at = now;
  return ChangeSet::from_model(std::move(model), db::ValueState::Set);
}

}  // namespace quorin::owned_robot
