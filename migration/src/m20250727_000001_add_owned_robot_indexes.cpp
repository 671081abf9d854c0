/*
 * Creates six indexes on owned_robot, one of them over two columns, and drops them in reverse
 * order. Both directions take their names from indexes(), which builds the list afresh at each
 * call, and stop at the first statement that fails.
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
  std::vector<std::string> columns;
};

// In the last entry the column order matters: profile_id comes first, so the index serves a lookup
// by profile with its rows ordered by last_active_date.
std::vector<Index> indexes() {
  return {{"idx_owned_robot_profile_id", {"profile_id"}},
          {"idx_owned_robot_robot_id", {"robot_id"}},
          {"idx_owned_robot_last_active_date", {"last_active_date"}},
          {"idx_owned_robot_registration_date", {"registration_date"}},
          {"idx_owned_robot_created_at", {"created_at"}},
          {"idx_owned_robot_profile_id_last_active_date", {"profile_id", "last_active_date"}}};
}

class Step final : public Migration {
 public:
  [[nodiscard]] std::string_view name() const override { return "m20250727_000001_add_owned_robot_indexes"; }

  [[nodiscard]] Status up(SchemaManager& schema) const override {
    for (const Index& index : indexes()) {
      if (Status done = schema.create_index(IndexCreate(index.name, "owned_robot", index.columns)); !done) {
        return done;
      }
    }
    return {};
  }

  [[nodiscard]] Status down(SchemaManager& schema) const override {
    // The reverse loop needs one named list: rbegin() and rend() from two calls of indexes() would
    // belong to different vectors.
    const std::vector<Index> all = indexes();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (Status done = schema.drop_index(it->name); !done) return done;
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Migration> m20250727_000001_add_owned_robot_indexes() { return std::make_unique<Step>(); }

}  // namespace quorin::migration
