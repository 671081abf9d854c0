/*
 * Creates single-column indexes on command_log from one array of name and column pairs, and drops
 * them again from the same array. up walks the pairs forward and down walks them backward, so a
 * pair added to the array takes part in both. Each loop returns the first failing statement's
 * error and leaves undoing the earlier ones to the caller.
 */
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "migration/src/migrator.hpp"

namespace quorin::migration {

namespace {

struct Index {
  const char* name;
  const char* column;
};

constexpr Index kIndexes[] = {{"idx_command_log_robot_id", "robot_id"},
                              {"idx_command_log_owned_robot_id", "owned_robot_id"},
                              {"idx_command_log_profile_id", "profile_id"},
                              {"idx_command_log_started_at", "started_at"},
                              {"idx_command_log_status", "status"}};

class Step final : public Migration {
 public:
  [[nodiscard]] std::string_view name() const override {
    return "m20250726_000001_add_command_log_foreign_key_indexes";
  }

  [[nodiscard]] Status up(SchemaManager& schema) const override {
    for (const Index& index : kIndexes) {
      // IndexCreate leaves IF NOT EXISTS out by default, so an index of the same name already in
      // the database makes the step fail.
      if (Status done = schema.create_index(IndexCreate(index.name, "command_log", {index.column})); !done) {
        return done;
      }
    }
    return {};
  }

  [[nodiscard]] Status down(SchemaManager& schema) const override {
    for (auto it = std::rbegin(kIndexes); it != std::rend(kIndexes); ++it) {
      if (Status done = schema.drop_index(it->name); !done) return done;
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Migration> m20250726_000001_add_command_log_foreign_key_indexes() {
  return std::make_unique<Step>();
}

}  // namespace quorin::migration
