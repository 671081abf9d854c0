#include "database/entities/ai_model.hpp"

#include "main/types/uuid.hpp"

namespace quorin::ai_model {

Expected<Model> ai_model_from_row(const db::Row& row) { return db::read_row<Entity>(row); }

ChangeSet new_ai_model_record(std::string name, std::string model_path,
                              std::optional<std::string> model_path_relative,
                              std::optional<std::int64_t> latest_checkpoint) {
  ChangeSet record;
  record.id = db::set_value(new_uuid_v7());
  record.name = db::set_value(std::move(name));
  record.model_path = db::set_value(std::move(model_path));
  record.model_path_relative = db::set_value(std::move(model_path_relative));
  record.latest_checkpoint = db::set_value(latest_checkpoint);
  record.created_at = db::set_value<std::optional<DateTime>>(DateTime::now());
  record.updated_at = db::set_value<std::optional<DateTime>>(DateTime::now());
  record.deleted_at = db::set_value<std::optional<DateTime>>(std::nullopt);
  return record;
}

}  // namespace quorin::ai_model
