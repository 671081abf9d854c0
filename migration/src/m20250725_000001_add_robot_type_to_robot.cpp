/*
 * Adds a nullable robot_type varchar column to the robot table and, on the way down, drops it
 * again, each as one ALTER TABLE run through the SchemaManager.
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
  [[nodiscard]] std::string_view name() const override { return "m20250725_000001_add_robot_type_to_robot"; }

  [[nodiscard]] Status up(SchemaManager& schema) const override {
    // Without NOT NULL, rows already in the table hold NULL here.
    return schema.add_column("robot", ColumnDef("robot_type", "varchar"));
  }

  [[nodiscard]] Status down(SchemaManager& schema) const override {
    return schema.drop_column("robot", "robot_type");
  }
};

}  // namespace

std::unique_ptr<Migration> m20250725_000001_add_robot_type_to_robot() { return std::make_unique<Step>(); }

}  // namespace quorin::migration
