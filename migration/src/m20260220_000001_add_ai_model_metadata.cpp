/*
 * Adds two nullable columns to ai_model and drops them on the way down, so it must run after the
 * migration that creates that table.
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
  [[nodiscard]] std::string_view name() const override { return "m20260220_000001_add_ai_model_metadata"; }

  [[nodiscard]] Status up(SchemaManager& schema) const override {
    // SQLite's ALTER TABLE adds one column at a time, hence two statements; if the second fails,
    // the first is undone only by the transaction around the step.
    if (Status done = schema.add_column("ai_model", ColumnDef("model_path_relative", "varchar")); !done) {
      return done;
    }
    return schema.add_column("ai_model", ColumnDef("latest_checkpoint", "bigint"));
  }

  [[nodiscard]] Status down(SchemaManager& schema) const override {
    if (Status done = schema.drop_column("ai_model", "model_path_relative"); !done) return done;
    return schema.drop_column("ai_model", "latest_checkpoint");
  }
};

}  // namespace

std::unique_ptr<Migration> m20260220_000001_add_ai_model_metadata() { return std::make_unique<Step>(); }

}  // namespace quorin::migration
