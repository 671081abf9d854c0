/*
 * Adds a unique index on the nickname of owned_robot, and drops it on the way back; the table must
 * already exist.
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
  [[nodiscard]] std::string_view name() const override {
    return "m20250724_000001_add_unique_nickname_index_to_owned_robot";
  }

  [[nodiscard]] Status up(SchemaManager& schema) const override {
    // Uniqueness spans the whole table, not one profile's robots. Creating the index fails if two
    // rows already share a nickname.
    return schema.create_index(
        IndexCreate("idx_owned_robot_nickname_unique", "owned_robot", {"nickname"}).unique());
  }

  [[nodiscard]] Status down(SchemaManager& schema) const override {
    return schema.drop_index("idx_owned_robot_nickname_unique");
  }
};

}  // namespace

std::unique_ptr<Migration> m20250724_000001_add_unique_nickname_index_to_owned_robot() {
  return std::make_unique<Step>();
}

}  // namespace quorin::migration
