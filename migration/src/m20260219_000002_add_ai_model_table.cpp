/*
 * Creates the ai_model table and drops it on the way down. The creation is rendered with IF NOT
 * EXISTS, so a table of that name already present is kept with its own columns and up still
 * succeeds; the drop has no IF EXISTS and fails when the table is gone.
 */
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "migration/src/migrator.hpp"

namespace quorin::migration {

namespace {

class Step final : public Migration {
 public:
  [[nodiscard]] std::string_view name() const override { return "m20260219_000002_add_ai_model_table"; }

  [[nodiscard]] Status up(SchemaManager& schema) const override {
    // SQLite lets a non-integer primary key hold NULL, so id needs its own NOT NULL.
    return schema.create_table(TableCreate{
        .table = "ai_model",
        .columns = {ColumnDef("id", "varchar").not_null().primary_key(),
                    ColumnDef("name", "varchar").not_null(), ColumnDef("model_path", "varchar").not_null(),
                    ColumnDef("created_at", "timestamp_with_timezone_text"),
                    ColumnDef("updated_at", "timestamp_with_timezone_text"),
                    ColumnDef("deleted_at", "timestamp_with_timezone_text")}});
  }

  [[nodiscard]] Status down(SchemaManager& schema) const override { return schema.drop_table("ai_model"); }
};

}  // namespace

std::unique_ptr<Migration> m20260219_000002_add_ai_model_table() { return std::make_unique<Step>(); }

}  // namespace quorin::migration
