/*
 * Adds the command_log table, which holds one command per row with its status, output and times,
 * and drops it on the way back. Its three foreign keys refer to robot, owned_robot and profile, so
 * those tables have to be created by an earlier step.
 */
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "migration/src/migrator.hpp"

namespace quorin::migration {

namespace {

// Nullable by default; passing true as the third argument makes the column NOT NULL.
ColumnDef col(std::string name, std::string type, bool not_null = false) {
  ColumnDef column(std::move(name), std::move(type));
  return not_null ? column.not_null() : column;
}
constexpr const char* kText = "varchar";
constexpr const char* kTime = "timestamp_with_timezone_text";

// The log outlives what it refers to: deleting a robot, owned robot or profile sets the reference
// to null and keeps the row. SET NULL needs robot_id, owned_robot_id and profile_id to stay
// nullable. A row can be written when the command starts, as completed_at, exit_code and the
// output may be null.
TableCreate command_log() {
  return TableCreate{
      .table = "command_log",
      .columns = {ColumnDef("id", kText).not_null().primary_key(), col("command", kText, true),
                  col("description", kText), col("status", kText, true), col("exit_code", "integer"),
                  col("output", "text"), col("error_message", "text"), col("robot_id", kText),
                  col("owned_robot_id", kText), col("profile_id", kText), col("execution_time_ms", "bigint"),
                  col("started_at", kTime, true), col("completed_at", kTime), col("created_at", kTime),
                  col("updated_at", kTime), col("deleted_at", kTime)},
      .foreign_keys = {
          ForeignKeyDef{"fk_command_log_robot", "robot_id", "robot", "id", "SET NULL"},
          ForeignKeyDef{"fk_command_log_owned_robot", "owned_robot_id", "owned_robot", "id", "SET NULL"},
          ForeignKeyDef{"fk_command_log_profile", "profile_id", "profile", "id", "SET NULL"}}};
}

class Step final : public Migration {
 public:
  [[nodiscard]] std::string_view name() const override { return "m20250715_000001_add_command_log_table"; }

  [[nodiscard]] Status up(SchemaManager& schema) const override { return schema.create_table(command_log()); }

  [[nodiscard]] Status down(SchemaManager& schema) const override { return schema.drop_table("command_log"); }
};

}  // namespace

std::unique_ptr<Migration> m20250715_000001_add_command_log_table() { return std::make_unique<Step>(); }

}  // namespace quorin::migration
