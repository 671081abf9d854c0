/*
 * Reads robot rows into models and builds the change set for a new template.
 */
#include "database/entities/robot.hpp"

#include "core/types/uuid.hpp"

namespace quorin::robot {

Expected<Model> robot_from_row(const db::Row& row, std::string_view prefix) {
  return db::read_row<Entity>(row, prefix);
}

ChangeSet new_robot_record() {
  Model model;
  model.id = new_uuid_v7();
  model.created_at = DateTime::now();
  // A second reading, so this can be slightly later than created_at.
  model.updated_at = DateTime::now();
  return ChangeSet::from_model(std::move(model), db::ValueState::Set);
}

}  // namespace quorin::robot
