#pragma once
// The ordered schema migrations and their runner. The list order is the order of
// application; a migration's name is its identity in the bookkeeping table
// `seaql_migrations` {version, applied_at}.

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/database.hpp"
#include "migration/src/schema_manager.hpp"

namespace quorin::migration {

class Migration {
 public:
  virtual ~Migration() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  [[nodiscard]] virtual Status up(SchemaManager& schema) const = 0;
  [[nodiscard]] virtual Status down(SchemaManager& schema) const = 0;
  // A rebuild that must run with foreign-key enforcement off: the runner switches it off
  // around the migration's transaction and refuses any new foreign-key violation.
  [[nodiscard]] virtual bool needs_foreign_keys_off() const { return false; }
};

using MigrationList = std::vector<std::unique_ptr<Migration>>;

// Applies every migration of the list whose name is not recorded, in list order, each with
// its bookkeeping row in one transaction: a failing migration leaves nothing behind and is
// tried again at the next start. A recorded version that the list does not hold fails the
// run before anything is applied ("Custom Error: Migration file of version '...' is
// missing, this migration has been applied but its file is missing"). Prints nothing.
[[nodiscard]] Status run_migrations(db::Connection& connection, const MigrationList& migrations);

// "m20261215_000001_add_command_log_process_table" is not one of the migrations, yet a database
// may record it, with its table "command_log_process" (the process notes are kept in a file of
// their own). When the bookkeeping table records it, that table and the row are removed in one
// transaction, and nothing else is changed, so that run_migrations does not refuse the file.
[[nodiscard]] Status remove_retired_migration(db::Connection& connection);

struct Migrator {
  // The migrations, in the order of application.
  [[nodiscard]] static MigrationList migrations();
  // remove_retired_migration, then run_migrations with them all.
  [[nodiscard]] static Status up(db::Connection& connection);
};

// The database file in a data folder read beforehand (db::DatabaseManager::open_in), or at `file`,
// with every pending migration applied.
[[nodiscard]] Expected<db::DatabaseManager> open_database_in(const Expected<std::filesystem::path>& folder,
                                                             db::ConnectionOptions options = {});
[[nodiscard]] Expected<db::DatabaseManager> open_database_at(const std::filesystem::path& file,
                                                             db::ConnectionOptions options = {});

// One factory per migration file.
[[nodiscard]] std::unique_ptr<Migration> m20250714_000601_initial_migration();
[[nodiscard]] std::unique_ptr<Migration> m20250715_000001_add_command_log_table();
[[nodiscard]] std::unique_ptr<Migration> m20250723_000001_add_training_run_table();
[[nodiscard]] std::unique_ptr<Migration> m20250724_000001_add_unique_nickname_index_to_owned_robot();
[[nodiscard]] std::unique_ptr<Migration> m20250725_000001_add_robot_type_to_robot();
[[nodiscard]] std::unique_ptr<Migration> m20250726_000001_add_command_log_foreign_key_indexes();
[[nodiscard]] std::unique_ptr<Migration> m20250109_000001_drop_cart_item_table();
[[nodiscard]] std::unique_ptr<Migration> m20250727_000001_add_owned_robot_indexes();
[[nodiscard]] std::unique_ptr<Migration> m20260219_000001_drop_owned_robot_profile_id();
[[nodiscard]] std::unique_ptr<Migration> m20260219_000002_add_ai_model_table();
[[nodiscard]] std::unique_ptr<Migration> m20260220_000001_add_ai_model_metadata();

}  // namespace quorin::migration
