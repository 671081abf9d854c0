/*
 * Creates the four base tables profile, robot, owned_robot and sync_metadata, and drops them again
 * on the way back. Each table has a function that returns its definition, built from two small
 * column helpers, and the step passes these to the schema manager one at a time. The order matters
 * because owned_robot has foreign keys to profile and robot: parents are created first and dropped
 * last.
 */
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "migration/src/migrator.hpp"

namespace quorin::migration {

namespace {

// The id is text without a default, so an insert has to supply its value.
ColumnDef key() { return ColumnDef("id", "varchar").not_null().primary_key(); }
// Columns are nullable and not unique unless the flags say otherwise: col("handle", kText, true,
// true) gives a varchar that is NOT NULL and UNIQUE, while col("bio", kText) may be null and may
// repeat. The result of each setter is assigned back, so the constraint is kept whether the setter
// changes the column in place or returns a new one.
ColumnDef col(std::string name, std::string type, bool not_null = false, bool unique = false) {
  ColumnDef column(std::move(name), std::move(type));
  if (not_null) column = column.not_null();
  if (unique) column = column.unique();
  return column;
}
constexpr const char* kText = "varchar";
constexpr const char* kTime = "timestamp_with_timezone_text";

TableCreate profile() {
  return TableCreate{
      .table = "profile",
      .columns = {key(), col("account_id", kText), col("handle", kText, true, true), col("name", kText),
                  col("image", kText), col("bio", kText), col("created_at", kTime), col("updated_at", kTime),
                  col("deleted_at", kTime)}};
}

TableCreate robot() {
  return TableCreate{
      .table = "robot",
      .columns = {key(), col("name", kText), col("long_name", kText), col("description", kText),
                  col("short_description", kText), col("image", kText), col("github_url", kText),
                  col("created_at", kTime), col("updated_at", kTime), col("deleted_at", kTime)}};
}

// Both references are NOT NULL and cascade: deleting a profile or a robot deletes the owned_robot
// rows that point to it. The three dates after the nickname are required too, so an insert must
// give them.
TableCreate owned_robot() {
  return TableCreate{
      .table = "owned_robot",
      .columns = {key(), col("profile_id", kText, true), col("robot_id", kText, true), col("nickname", kText),
                  col("registration_date", kTime, true), col("confirmation_date", kTime, true),
                  col("last_active_date", kTime, true), col("created_at", kTime), col("updated_at", kTime),
                  col("deleted_at", kTime)},
      .foreign_keys = {ForeignKeyDef{"fk_owned_robot_profile", "profile_id", "profile", "id", "CASCADE"},
                       ForeignKeyDef{"fk_owned_robot_robot", "robot_id", "robot", "id", "CASCADE"}}};
}

TableCreate sync_metadata() {
  return TableCreate{
      .table = "sync_metadata",
      .columns = {key(), col("last_sync_at", kTime), col("sync_status", kText),
                  col("records_synced", "integer"), col("error", kText), col("device_id", kText),
                  col("created_at", kTime), col("updated_at", kTime), col("deleted_at", kTime)}};
}

class Step final : public Migration {
 public:
  [[nodiscard]] std::string_view name() const override { return "m20250714_000601_initial_migration"; }

  [[nodiscard]] Status up(SchemaManager& schema) const override {
    for (const TableCreate& table : {profile(), robot(), owned_robot(), sync_metadata()}) {
      if (Status done = schema.create_table(table); !done) return done;
    }
    return {};
  }

  [[nodiscard]] Status down(SchemaManager& schema) const override {
    // The reverse of the creation order: owned_robot goes before robot and profile, so no table is
    // dropped while another still refers to it.
    for (std::string_view table : {"sync_metadata", "owned_robot", "robot", "profile"}) {
      if (Status done = schema.drop_table(table); !done) return done;
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Migration> m20250714_000601_initial_migration() { return std::make_unique<Step>(); }

}  // namespace quorin::migration
