/*
 * Turns ai_model rows into records and builds the change set for a new one, without running any
 * statement itself.
 */
#include "database/entities/ai_model.hpp"

#include "core/types/uuid.hpp"

namespace quorin::ai_model {

Expected<Model> ai_model_from_row(const db::Row& row) { return db::read_row<Entity>(row); }

ChangeSet new_ai_model_record(std::string name, std::string model_path,
                              std::optional<std::string> model_path_relative,
                              std::optional<std::int64_t> latest_checkpoint) {
  Model model;
  model.id = new_uuid_v7();
  model.name = std::move(name);
  model.model_path = std::move(model_path);
  model.model_path_relative = std::move(model_path_relative);
  model.latest_checkpoint = latest_checkpoint;
  // Read separately from updated_at, so the two can differ on a new row; comparing them does not
  // tell whether it was changed.
  model.created_at = DateTime::now();
  model.updated_at = DateTime::now();
  return ChangeSet::from_model(std::move(model), db::ValueState::Set);
}

}  // namespace quorin::ai_model
