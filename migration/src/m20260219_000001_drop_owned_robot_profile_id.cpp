/*
 * Removes profile_id from owned_robot by rebuilding the table, since SQLite's DROP COLUMN refuses
 * a column that an index or a foreign key uses. run_all sends the statements of kUp or kDown in
 * array order: create owned_robot_new, copy the rows, drop the old table, rename the new one,
 * create the indexes. The copy must precede the drop, which destroys the source rows. The indexes
 * must follow it: index names are unique in the database, so IF NOT EXISTS would skip a name the
 * old table still holds and leave the rebuilt table without that index.
 */
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "migration/src/migrator.hpp"

namespace quorin::migration {

namespace {

// The rebuild's own foreign-key pragmas are no-ops inside the runner's transaction; the
// runner switches enforcement off around it (needs_foreign_keys_off) and refuses any new
// violation, so dropping the old table applies no delete action to the rows that refer to it.
constexpr std::string_view kUp[] = {
    "PRAGMA foreign_keys=OFF;",
    R"(
    CREATE TABLE IF NOT EXISTS owned_robot_new (
        id TEXT NOT NULL PRIMARY KEY,
        robot_id TEXT NOT NULL,
        nickname TEXT,
        registration_date TIMESTAMP WITH TIME ZONE NOT NULL,
        confirmation_date TIMESTAMP WITH TIME ZONE NOT NULL,
        last_active_date TIMESTAMP WITH TIME ZONE NOT NULL,
        created_at TIMESTAMP WITH TIME ZONE,
        updated_at TIMESTAMP WITH TIME ZONE,
        deleted_at TIMESTAMP WITH TIME ZONE,
        FOREIGN KEY(robot_id) REFERENCES robot(id) ON DELETE CASCADE
    );)",
    R"(
    INSERT INTO owned_robot_new (
        id, robot_id, nickname, registration_date, confirmation_date, last_active_date,
        created_at, updated_at, deleted_at
    )
    SELECT
        id, robot_id, nickname, registration_date, confirmation_date, last_active_date,
        created_at, updated_at, deleted_at
    FROM owned_robot;)",
    "DROP TABLE owned_robot;",
    "ALTER TABLE owned_robot_new RENAME TO owned_robot;",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_owned_robot_nickname_unique ON owned_robot (nickname);",
    "CREATE INDEX IF NOT EXISTS idx_owned_robot_robot_id ON owned_robot (robot_id);",
    "CREATE INDEX IF NOT EXISTS idx_owned_robot_last_active_date ON owned_robot (last_active_date);",
    "CREATE INDEX IF NOT EXISTS idx_owned_robot_registration_date ON owned_robot (registration_date);",
    "CREATE INDEX IF NOT EXISTS idx_owned_robot_created_at ON owned_robot (created_at);",
    "PRAGMA foreign_keys=ON;",
};

// Going down restores the column but not its former values: every row gets 'local-profile',
// because kUp kept no profile ids. The profile row is inserted first so that the new foreign key
// has a parent; OR IGNORE leaves an existing row with that id as it is. The indexes on profile_id
// return too, alone and together with last_active_date.
constexpr std::string_view kDown[] = {
    "PRAGMA foreign_keys=OFF;",
    "INSERT OR IGNORE INTO profile (id, handle) VALUES ('local-profile', 'local');",
    R"(
    CREATE TABLE IF NOT EXISTS owned_robot_new (
        id TEXT NOT NULL PRIMARY KEY,
        profile_id TEXT NOT NULL,
        robot_id TEXT NOT NULL,
        nickname TEXT,
        registration_date TIMESTAMP WITH TIME ZONE NOT NULL,
        confirmation_date TIMESTAMP WITH TIME ZONE NOT NULL,
        last_active_date TIMESTAMP WITH TIME ZONE NOT NULL,
        created_at TIMESTAMP WITH TIME ZONE,
        updated_at TIMESTAMP WITH TIME ZONE,
        deleted_at TIMESTAMP WITH TIME ZONE,
        FOREIGN KEY(profile_id) REFERENCES profile(id) ON DELETE CASCADE,
        FOREIGN KEY(robot_id) REFERENCES robot(id) ON DELETE CASCADE
    );)",
    R"(
    INSERT INTO owned_robot_new (
        id, profile_id, robot_id, nickname, registration_date, confirmation_date, last_active_date,
        created_at, updated_at, deleted_at
    )
    SELECT
        id, 'local-profile', robot_id, nickname, registration_date, confirmation_date, last_active_date,
        created_at, updated_at, deleted_at
    FROM owned_robot;)",
    "DROP TABLE owned_robot;",
    "ALTER TABLE owned_robot_new RENAME TO owned_robot;",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_owned_robot_nickname_unique ON owned_robot (nickname);",
    "CREATE INDEX IF NOT EXISTS idx_owned_robot_profile_id ON owned_robot (profile_id);",
    "CREATE INDEX IF NOT EXISTS idx_owned_robot_robot_id ON owned_robot (robot_id);",
    "CREATE INDEX IF NOT EXISTS idx_owned_robot_last_active_date ON owned_robot (last_active_date);",
    "CREATE INDEX IF NOT EXISTS idx_owned_robot_registration_date ON owned_robot (registration_date);",
    "CREATE INDEX IF NOT EXISTS idx_owned_robot_created_at ON owned_robot (created_at);",
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one statement in two pieces
    "CREATE INDEX IF NOT EXISTS idx_owned_robot_profile_id_last_active_date ON owned_robot (profile_id, "
    "last_active_date);",
    "PRAGMA foreign_keys=ON;",
};

// Taking the array by reference lets N be deduced: 11 for kUp and 14 for kDown, where the two
// adjacent literals form one element.
template <std::size_t N>
Status run_all(SchemaManager& schema, const std::string_view (&statements)[N]) {
  for (std::string_view sql : statements) {
    // Stopping here leaves the earlier statements in effect until the surrounding transaction is
    // rolled back; without that, a failure between the drop and the rename would leave no
    // owned_robot table.
    if (Status done = schema.execute(sql); !done) return done;
  }
  return {};
}

class Step final : public Migration {
 public:
  [[nodiscard]] std::string_view name() const override {
    return "m20260219_000001_drop_owned_robot_profile_id";
  }
  // Besides switching enforcement off, this makes apply compare the violation counts before and
  // after up, so dangling references that were there already do not block the rebuild, while
  // additional ones do.
  [[nodiscard]] bool needs_foreign_keys_off() const override { return true; }

  [[nodiscard]] Status up(SchemaManager& schema) const override { return run_all(schema, kUp); }

  [[nodiscard]] Status down(SchemaManager& schema) const override { return run_all(schema, kDown); }
};

}  // namespace

std::unique_ptr<Migration> m20260219_000001_drop_owned_robot_profile_id() { return std::make_unique<Step>(); }

}  // namespace quorin::migration
