/*
 * Brings a database to the current schema when it is opened: open_database_in and open_database_at
 * hand Migrator::up to the database manager. up first clears the record of the retired migration,
 * then run_migrations reads the recorded names, refuses unknown ones and passes the pending
 * migrations one by one to apply. apply runs the schema change and writes its record in one
 * transaction. Foreign-key enforcement is a setting of the connection, so one session serves the
 * whole run.
 */
#include "migration/src/migrator.hpp"

#include <map>
#include <set>
#include <string>
#include <tuple>

#include "core/types/datetime.hpp"
#include "database/entity.hpp"

namespace quorin::migration {

namespace {

constexpr std::string_view kRetiredMigration = "m20261215_000001_add_command_log_process_table";

constexpr std::string_view kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS \"seaql_migrations\" ( \"version\" varchar NOT NULL PRIMARY KEY, "
    "\"applied_at\" bigint NOT NULL )";

// Violations counted per (child table, parent table): a rebuild gives rows new rowids, so
// only the counts can be compared.
using ViolationCounts = std::map<std::pair<std::string, std::string>, std::uint64_t>;

Expected<ViolationCounts> foreign_key_violations(db::Session& session) {
  // The check reports one row per violation and works with enforcement on or off, so it can count
  // both before a rebuild and after it.
  auto rows = session.query("PRAGMA foreign_key_check");
  if (!rows) return std::move(rows).take_error();
  ViolationCounts counts;
  for (const db::Row& row : *rows) {
    auto table = row.get<std::string>("table");
    auto parent = row.get<std::string>("parent");
    if (!table) return std::move(table).take_error();
    if (!parent) return std::move(parent).take_error();
    ++counts[{*table, *parent}];
  }
  return counts;
}

Status set_foreign_keys(db::Session& session, bool on) {
  auto done = session.execute(on ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
  if (!done) return std::move(done).take_error();
  return {};
}

Status apply(db::Session& session, const Migration& migration) {
  return session.transaction([&](db::Session& s) -> Status {
    ViolationCounts before;
    if (migration.needs_foreign_keys_off()) {
      auto counted = foreign_key_violations(s);
      if (!counted) return std::move(counted).take_error();
      before = std::move(*counted);
    }
    SchemaManager schema(s);
    if (Status done = migration.up(schema); !done) return done;
    if (migration.needs_foreign_keys_off()) {
      auto after = foreign_key_violations(s);
      if (!after) return std::move(after).take_error();
      for (const auto& [key, count] : *after) {
        auto it = before.find(key);
        // A pair may keep or lower its count. With 2 violations from owned_robot to robot before,
        // 2 afterwards pass and 3 are refused; a pair not counted before is refused at 1.
        if (it == before.end() || it->second < count) {
          return db::errors::custom("Migration " + std::string(migration.name()) +
                                    " would leave rows of table '" + key.first +
                                    "' that refer to missing rows of table '" + key.second + "'");
        }
      }
    }
    // version is the primary key, so recording a name twice fails and takes the schema change back
    // with it.
    auto recorded =
        s.execute("INSERT INTO \"seaql_migrations\" (\"version\", \"applied_at\") VALUES (?, ?)",
                  db::Params{db::SqlValue(migration.name()), db::SqlValue(DateTime::now().unix_seconds())});
    if (!recorded) return std::move(recorded).take_error();
    return {};
  });
}

}  // namespace

Status run_migrations(db::Connection& connection, const MigrationList& migrations) {
  auto session = connection.acquire();
  if (!session) return std::move(session).take_error();
  if (auto created = session->execute(kCreateBookkeeping); !created) return std::move(created).take_error();
  auto rows = session->query("SELECT \"version\", \"applied_at\" FROM \"seaql_migrations\"");
  if (!rows) return std::move(rows).take_error();

  std::set<std::string, std::less<>> applied;
  for (const db::Row& row : *rows) {
    auto version = row.get<std::string>("version");
    if (!version) return std::move(version).take_error();
    applied.insert(std::move(*version));
  }
  std::set<std::string_view, std::less<>> known;
  for (const auto& migration : migrations) known.insert(migration->name());
  std::string missing;
  // Collects all unknown versions before failing, one message per line, so two unknown versions
  // give one error of two lines.
  for (const std::string& version : applied) {
    if (known.contains(version)) continue;
    if (!missing.empty()) missing += '\n';
    missing += "Migration file of version '" + version +
               "' is missing, this migration has been applied but its file is missing";
  }
  if (!missing.empty()) return db::errors::custom(missing);

  for (const auto& migration : migrations) {
    // Each name is tested by itself, not against the latest one applied: a migration inserted
    // early in the list still runs on a database that has recorded later ones.
    if (applied.contains(migration->name())) continue;
    const bool fk_off = migration->needs_foreign_keys_off();
    // The pragma is a no-op inside a transaction, so it is switched around it.
    if (fk_off) {
      if (Status off = set_foreign_keys(*session, false); !off) return off;
    }
    Status done = apply(*session, *migration);
    if (fk_off) {
      // Enforcement is switched on again after a failed migration too. The migration's own error
      // takes precedence; if only the switch fails, the run stops, though the migration is already
      // committed and will be skipped next time.
      if (Status on = set_foreign_keys(*session, true); !on && done) done = std::move(on);
    }
    if (!done) return done;
  }
  return {};
}

// Position decides the order, not the date in the name: m20250109 runs after m20250726. The
// owned_robot indexes must precede the rebuild that drops profile_id, since two of them use that
// column, and ai_model must exist before its metadata columns are added.
MigrationList Migrator::migrations() {
  MigrationList list;
  list.push_back(m20250714_000601_initial_migration());
  list.push_back(m20250715_000001_add_command_log_table());
  list.push_back(m20250723_000001_add_training_run_table());
  list.push_back(m20250724_000001_add_unique_nickname_index_to_owned_robot());
  list.push_back(m20250725_000001_add_robot_type_to_robot());
  list.push_back(m20250726_000001_add_command_log_foreign_key_indexes());
  list.push_back(m20250109_000001_drop_cart_item_table());
  list.push_back(m20250727_000001_add_owned_robot_indexes());
  list.push_back(m20260219_000001_drop_owned_robot_profile_id());
  list.push_back(m20260219_000002_add_ai_model_table());
  list.push_back(m20260220_000001_add_ai_model_metadata());
  return list;
}

Status remove_retired_migration(db::Connection& connection) {
  auto session = connection.acquire();
  if (!session) return std::move(session).take_error();
  // A new database has no bookkeeping table, and querying it would be an error, so its existence
  // is checked first. The outer value of query_one carries the error, and the inner one tells
  // whether a row was found.
  auto bookkeeping = session->query_one(
      "SELECT 1 FROM \"sqlite_master\" WHERE \"type\" = 'table' AND \"name\" = 'seaql_migrations'");
  if (!bookkeeping) return std::move(bookkeeping).take_error();
  if (!*bookkeeping) return {};
  const db::Params version{db::SqlValue(kRetiredMigration)};
  auto recorded = session->query_one("SELECT 1 FROM \"seaql_migrations\" WHERE \"version\" = ?", version);
  if (!recorded) return std::move(recorded).take_error();
  if (!*recorded) return {};
  return session->transaction([&](db::Session& s) -> Status {
    // IF EXISTS lets the record be removed even when its table is already gone.
    if (auto dropped = s.execute("DROP TABLE IF EXISTS \"command_log_process\""); !dropped)
      return std::move(dropped).take_error();
    if (auto removed = s.execute("DELETE FROM \"seaql_migrations\" WHERE \"version\" = ?", version); !removed)
      return std::move(removed).take_error();
    return {};
  });
}

Status Migrator::up(db::Connection& connection) {
  if (Status removed = remove_retired_migration(connection); !removed) return removed;
  return run_migrations(connection, migrations());
}

// The folder is passed on unchecked, so an error in it is left to open_in.
Expected<db::DatabaseManager> open_database_in(const Expected<std::filesystem::path>& folder,
                                               db::ConnectionOptions options) {
  return db::DatabaseManager::open_in(folder, &Migrator::up, options);
}

Expected<db::DatabaseManager> open_database_at(const std::filesystem::path& file,
                                               db::ConnectionOptions options) {
  return db::DatabaseManager::open_at(file, &Migrator::up, options);
}

}  // namespace quorin::migration
