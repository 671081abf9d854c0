#pragma once
// Table `ai_model`: the AI models found in the local model cache.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json/json.hpp"
#include "core/types/datetime.hpp"
#include "database/entity.hpp"

namespace quorin::ai_model {

// The record lists model_path_relative and latest_checkpoint before the time columns; the
// table has them last.
struct Model {
  std::string id;
  std::string name;
  std::string model_path;
  std::optional<std::string> model_path_relative;
  std::optional<std::int64_t> latest_checkpoint;
  std::optional<DateTime> created_at;
  std::optional<DateTime> updated_at;
  std::optional<DateTime> deleted_at;
  friend bool operator==(const Model&, const Model&) = default;
};

struct Entity {
  using Model = ai_model::Model;
  static constexpr std::string_view kTable = "ai_model";
  static constexpr auto kColumns = std::make_tuple(
      db::column("id", &Model::id), db::column("name", &Model::name),
      db::column("model_path", &Model::model_path),
      db::column("model_path_relative", &Model::model_path_relative),
      db::column("latest_checkpoint", &Model::latest_checkpoint),
      db::column("created_at", &Model::created_at), db::column("updated_at", &Model::updated_at),
      db::column("deleted_at", &Model::deleted_at));
};

using ChangeSet = db::ChangeSet<Entity>;

[[nodiscard]] Expected<Model> ai_model_from_row(const db::Row& row);

// A new model row: a fresh UUID v7 id, the four arguments unaltered, created_at and updated_at
// from two clock readings, deleted_at none.
[[nodiscard]] ChangeSet new_ai_model_record(std::string name, std::string model_path,
                                            std::optional<std::string> model_path_relative,
                                            std::optional<std::int64_t> latest_checkpoint);

}  // namespace quorin::ai_model

template <>
struct quorin::json::Record<quorin::ai_model::Model> {
  static constexpr std::string_view name = "Model";
  static constexpr unsigned operations = json::kEncode | json::kDecodeValue;
  static constexpr auto fields = db::json_fields<quorin::ai_model::Entity>();
};
