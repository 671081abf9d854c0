/*
 * Runs the migrator on a new SQLite file per test and judges it by what the database then holds.
 * The tests bring the database to a chosen step with a shortened or extended migration list, plant
 * rows or obstacles by plain SQL, run the migrator, and read the result back as strings. Three
 * readings carry the checks: the recorded versions in insertion order, a text dump of the whole
 * schema, and the rows themselves. Failure tests also compare these with the state before the run,
 * so a step that is only partly undone shows up.
 */
#include "migration/src/migrator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/types/datetime.hpp"
#include "database/temp_db.hpp"

namespace quorin::migration {
namespace {

using quorin::testing::TempFolder;

// The order is the order of application, not of the dates: the seventh name is dated 20250109 and
// follows one dated 20250726. Positions matter too, because first(8) stops just before the ninth
// entry, which drops profile_id.
const std::vector<std::string> kNames = {
    "m20250714_000601_initial_migration",
    "m20250715_000001_add_command_log_table",
    "m20250723_000001_add_training_run_table",
    "m20250724_000001_add_unique_nickname_index_to_owned_robot",
    "m20250725_000001_add_robot_type_to_robot",
    "m20250726_000001_add_command_log_foreign_key_indexes",
    "m20250109_000001_drop_cart_item_table",
    "m20250727_000001_add_owned_robot_indexes",
    "m20260219_000001_drop_owned_robot_profile_id",
    "m20260219_000002_add_ai_model_table",
    "m20260220_000001_add_ai_model_metadata",
};

// Builds a database of an earlier stage: the leading entries stay, the rest are cut off. The count
// must not exceed the list's length, since resize would then append empty entries instead of
// migrations.
MigrationList first(std::size_t count) {
  MigrationList list = Migrator::migrations();
  list.resize(count);
  return list;
}

// Gives every kind of value one string form so that rows can be compared as plain vectors. A NULL
// and the text 'NULL' come out alike, which is why several queries here use coalesce to choose
// their own mark.
std::string text(const db::SqlValue& v) {
  switch (v.kind()) {
    case db::SqlValue::Kind::Null:
      return "NULL";
    case db::SqlValue::Kind::Integer:
      return std::to_string(v.as_integer());
    case db::SqlValue::Kind::Real:
      return std::to_string(v.as_real());
    case db::SqlValue::Kind::Text:
      return v.as_text();
  }
  return "";
}

// A failing query marks the test as failed but still returns an empty result, so the test goes on.
// Callers that take .at(0) of the result then throw instead of reading past its end.
std::vector<std::vector<std::string>> rows_of(db::Connection& conn, const std::string& sql) {
  auto rows = conn.query(sql);
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error();
  std::vector<std::vector<std::string>> out;
  if (!rows) return out;
  for (const db::Row& row : *rows) {
    std::vector<std::string> line;
    for (const db::SqlValue& v : row.values()) line.push_back(text(v));
    out.push_back(std::move(line));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep = " ") {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The stored schema as text: every object's SQL, and for tables their columns, indexes
// (with their columns) and foreign keys as the engine reports them.
std::string dump_schema(db::Connection& conn) {
  std::ostringstream out;
  // Sorting by type and name makes the dump independent of the order in which objects were
  // created. SQLite keeps no SQL for the indexes it makes for PRIMARY KEY and UNIQUE constraints;
  // coalesce turns that NULL into an empty string, so their sql line is left out.
  for (const auto& object : rows_of(
           conn,
           "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master ORDER BY type DESC, name")) {
    out << object[0] << ' ' << object[1] << " on " << object[2] << '\n';
    if (!object[3].empty()) out << "  sql: " << object[3] << '\n';
    if (object[0] != "table") continue;
    const std::string& table = object[1];
    // The name notnull is quoted because it is an SQLite keyword, as are unique, table, from and
    // to in the queries below. A column without a default shows '-', which keeps the number of
    // fields in the line constant.
    for (const auto& c : rows_of(conn,
                                 "SELECT cid, name, type, \"notnull\", coalesce(dflt_value, '-'), pk "
                                 "FROM pragma_table_info('" +
                                     table + "')")) {
      out << "  column " << join(c) << '\n';
    }
    for (const auto& i : rows_of(conn, "SELECT name, \"unique\", origin, partial FROM pragma_index_list('" +
                                           table + "') ORDER BY name")) {
      std::vector<std::string> cols;
      // The order by seqno keeps the columns in index order: an index on (a, b) serves other
      // lookups than one on (b, a), so the dump must tell them apart.
      for (const auto& c :
           rows_of(conn, "SELECT name FROM pragma_index_info('" + i[0] + "') ORDER BY seqno")) {
        cols.push_back(c[0]);
      }
      out << "  index " << join(i) << " (" << join(cols, ", ") << ")\n";
    }
    // The id groups the columns of one foreign key and seq numbers them within it, so a key over
    // several columns gives several lines that stay together.
    for (const auto& f : rows_of(conn,
                                 "SELECT id, seq, \"table\", \"from\", \"to\", on_update, on_delete, match "
                                 "FROM pragma_foreign_key_list('" +
                                     table + "') ORDER BY id, seq")) {
      out << "  foreign_key " << join(f) << '\n';
    }
  }
  return out.str();
}

class MigratorTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use conn_ without
  // checking it.
  void SetUp() override {
    auto opened = db::Connection::open(folder_.path() / "test.db");
    ASSERT_TRUE(opened.ok()) << opened.error();
    conn_ = *opened;
  }
  // The ASSERT leaves only this helper: after a failing statement the calling test is marked
  // failed but carries on with its next line.
  void exec(std::string_view sql) {
    auto done = conn_->execute(sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error();
  }
  std::vector<std::string> recorded() {
    std::vector<std::string> out;
    // New rows get rising rowids, so this order is the order in which the versions were recorded.
    // Sorting by version would hide a wrong order of application.
    for (const auto& row : rows_of(*conn_, "SELECT version FROM seaql_migrations ORDER BY rowid")) {
      out.push_back(row[0]);
    }
    return out;
  }
  // Holds indexes and triggers as well as tables, including the automatic indexes SQLite names
  // sqlite_autoindex_..., so an exact comparison has to list those too.
  std::set<std::string> objects() {
    std::set<std::string> out;
    for (const auto& row : rows_of(*conn_, "SELECT name FROM sqlite_master")) out.insert(row[0]);
    return out;
  }
  std::string foreign_keys_pragma() { return rows_of(*conn_, "PRAGMA foreign_keys").at(0).at(0); }

  // Declared before conn_ and therefore destroyed after it: the fixture lets go of the connection
  // before the folder with the database file is removed.
  TempFolder folder_;
  std::shared_ptr<db::Connection> conn_;
};

TEST_F(MigratorTest, FreshDatabaseRecordsEveryMigrationInListOrder) {
  const auto before = DateTime::now().unix_seconds();
  ASSERT_TRUE(Migrator::up(*conn_).ok());
  const auto after = DateTime::now().unix_seconds();
  EXPECT_EQ(recorded(), kNames);
  // SQLite column types only express a preference, so a bigint column could hold text; typeof
  // checks what was really stored. The times are whole seconds, hence the bounds include both
  // ends: a run within one second gives before == applied_at == after.
  for (const auto& row : rows_of(*conn_, "SELECT typeof(applied_at), applied_at FROM seaql_migrations")) {
    EXPECT_EQ(row[0], "integer");
    EXPECT_GE(std::stoll(row[1]), before);
    EXPECT_LE(std::stoll(row[1]), after);
  }
}

TEST_F(MigratorTest, SecondRunChangesNothing) {
  ASSERT_TRUE(Migrator::up(*conn_).ok());
  const auto rows = rows_of(*conn_, "SELECT version, applied_at FROM seaql_migrations ORDER BY rowid");
  const std::string schema = dump_schema(*conn_);
  ASSERT_TRUE(Migrator::up(*conn_).ok());
  EXPECT_EQ(rows_of(*conn_, "SELECT version, applied_at FROM seaql_migrations ORDER BY rowid"), rows);
  EXPECT_EQ(dump_schema(*conn_), schema);
}

// The reviewed schema of the eleven migrations, tests/database/expected_schema.txt.
std::filesystem::path expected_schema_file() {
  const char* source = std::getenv("QUORIN_SOURCE_DIR");
  const std::filesystem::path tests = source != nullptr
                                          ? std::filesystem::path(source) / "tests"
                                          : std::filesystem::path(__FILE__).parent_path().parent_path();
  return tests / "database" / "expected_schema.txt";
}

std::string expected_schema() {
  std::ifstream in(expected_schema_file());
  // A file that cannot be opened fails the test here with its path, before the comparison reports
  // the whole schema as different from an empty text.
  EXPECT_TRUE(in) << expected_schema_file();
  std::stringstream expected;
  expected << in.rdbuf();
  return expected.str();
}

TEST_F(MigratorTest, FreshSchemaMatchesReviewedSchemaFile) {
  ASSERT_TRUE(Migrator::up(*conn_).ok());
  const std::string actual = dump_schema(*conn_);
  // Setting the variable to any value, even an empty one, rewrites the expected file from this
  // run, and the comparison below then reads back what was just written. The temporary stream
  // closes at the end of its statement, so the file is complete by then.
  if (std::getenv("QUORIN_WRITE_EXPECTED_SCHEMA") != nullptr) {
    std::ofstream(expected_schema_file()) << actual;
  }
  EXPECT_EQ(actual, expected_schema());
}

// The twelfth migration of an earlier build, as it ran: a table of process notes.
class RetiredProcessTable final : public Migration {
 public:
  [[nodiscard]] std::string_view name() const override {
    return "m20261215_000001_add_command_log_process_table";
  }
  [[nodiscard]] Status up(SchemaManager& schema) const override {
    return schema.execute(
        "CREATE TABLE \"command_log_process\" ( \"command_log_id\" varchar NOT NULL PRIMARY KEY, \"pid\" "
        "bigint NOT NULL, \"process_started\" varchar NOT NULL, FOREIGN KEY (\"command_log_id\") REFERENCES "
        "\"command_log\" (\"id\") ON DELETE CASCADE )");
  }
  [[nodiscard]] Status down(SchemaManager& schema) const override {
    return schema.drop_table("command_log_process");
  }
};

// Starts its tests from a database that has all current migrations plus the retired one, with a
// row in the retired table that is linked to a command log.
class RetiredMigrationTest : public MigratorTest {
 protected:
  void SetUp() override {
    MigratorTest::SetUp();
    // The base SetUp has to come first because it opens conn_. The retired migration is appended
    // last, so its version is also the last one recorded, which the failure test relies on.
    MigrationList list = Migrator::migrations();
    list.push_back(std::make_unique<RetiredProcessTable>());
    ASSERT_TRUE(run_migrations(*conn_, list).ok());
    // Parents go in before the rows that refer to them: robot r1, then command log c1 pointing at
    // r1, then the process row pointing at c1.
    exec("INSERT INTO robot (id, name) VALUES ('r1', 'arm')");
    exec(
        "INSERT INTO command_log (id, command, status, started_at, robot_id) VALUES "
        "('c1', 'run', 'running', '2025-01-01T00:00:00+00:00', 'r1')");
    exec("INSERT INTO command_log_process VALUES ('c1', 4242, 'boot/1')");
  }
  // Every row but the retired migration's.
  [[nodiscard]] std::string data() {
    // The version rows are read with their applied_at, so comparing two results also shows that
    // the remaining migrations were not recorded anew with another time.
    std::string out;
    for (const char* query : {"SELECT * FROM robot", "SELECT * FROM command_log",
                              "SELECT * FROM seaql_migrations WHERE version <> "
                              "'m20261215_000001_add_command_log_process_table'"}) {
      for (const auto& row : rows_of(*conn_, std::string(query) + " ORDER BY rowid")) out += join(row) + "\n";
    }
    return out;
  }
};

// A build of the eleven migrations opens a database of the earlier build: the table and its
// row go, and the stored schema is the reviewed one, with every row of the rest kept.
TEST_F(RetiredMigrationTest, ADatabaseOfTheRetiredMigrationOpensWithTheSpecifiedSchema) {
  // Must be read before the connection is given up on the next line; the same file is then opened
  // again through open_database_at, the way under test.
  const std::string kept = data();
  conn_.reset();

  auto opened = open_database_at(folder_.path() / "test.db");
  ASSERT_TRUE(opened.ok()) << opened.error();
  // Puts the reopened connection into the fixture, so that the helpers which read through conn_,
  // such as recorded() and data(), see the migrated database.
  conn_ = opened->connection();
  EXPECT_EQ(dump_schema(*conn_), expected_schema());
  EXPECT_EQ(recorded(), kNames);
  EXPECT_EQ(data(), kept);
  EXPECT_EQ(foreign_keys_pragma(), "1");
}

// The table and the row go together or not at all.
TEST_F(RetiredMigrationTest, ARemovalThatFailsLeavesBothTheTableAndItsRow) {
  exec(
      "CREATE TRIGGER hold_versions BEFORE DELETE ON seaql_migrations "
      "BEGIN SELECT RAISE(ABORT, 'versions are held'); END");
  // The trigger aborts the delete of the version row. If the table was dropped earlier in the same
  // removal, that drop has to be rolled back for the checks below to hold.
  Status failed = Migrator::up(*conn_);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("versions are held"), std::string::npos) << failed.error();
  EXPECT_TRUE(objects().contains("command_log_process"));
  // Finding the table is not enough, since an empty one made again would pass; the pid 4242 shows
  // that its row survived as well.
  EXPECT_EQ(rows_of(*conn_, "SELECT pid FROM command_log_process"),
            (std::vector<std::vector<std::string>>{{"4242"}}));
  EXPECT_EQ(recorded().back(), "m20261215_000001_add_command_log_process_table");
}

TEST_F(MigratorTest, UnknownRecordedVersionsStopTheRunBeforeAnyMigration) {
  exec("CREATE TABLE seaql_migrations (version varchar NOT NULL PRIMARY KEY, applied_at bigint NOT NULL)");
  exec("INSERT INTO seaql_migrations VALUES ('m20990101_000001_future', 1), ('m20990102_000001_later', 2)");
  Status result = Migrator::up(*conn_);
  ASSERT_FALSE(result.ok());
  const std::string prefix = "Custom Error: ";
  // Fatal on purpose: the substr below throws when the message is shorter than the prefix, and
  // equality here proves that it is long enough.
  ASSERT_EQ(result.error().substr(0, prefix.size()), prefix);
  // A set, because the test does not fix the order in which the two unknown versions are reported,
  // only that both are named and nothing else is.
  std::set<std::string> sentences;
  std::istringstream lines(result.error().substr(prefix.size()));
  for (std::string line; std::getline(lines, line);) sentences.insert(line);
  EXPECT_EQ(
      sentences,
      (std::set<std::string>{
          "Migration file of version 'm20990101_000001_future' is missing, this migration has been applied "
          "but its file is missing",
          "Migration file of version 'm20990102_000001_later' is missing, this migration has been applied "
          "but its file is missing"}));
  // The second name is the automatic index of the varchar primary key. With nothing else in the
  // schema, not even the first migration can have left a trace.
  EXPECT_EQ(objects(), (std::set<std::string>{"seaql_migrations", "sqlite_autoindex_seaql_migrations_1"}));
}

TEST_F(MigratorTest, MigrationFailingHalfWayLeavesNothingAndSucceedsOnRetry) {
  ASSERT_TRUE(run_migrations(*conn_, first(5)).ok());
  // Takes the name of the second index of migration 6, so that migration fails after its
  // first index was made.
  exec("CREATE INDEX idx_command_log_owned_robot_id ON robot (name)");

  Status failed = Migrator::up(*conn_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "Execution Error: error returned from database: (code: 1) index idx_command_log_owned_robot_id "
            "already exists");
  // This index was created before the step failed, so its absence shows that the whole migration
  // was rolled back. The five recorded versions below show that it was not marked as applied
  // either.
  EXPECT_FALSE(objects().contains("idx_command_log_robot_id"));
  EXPECT_EQ(recorded().size(), 5u);

  exec("DROP INDEX idx_command_log_owned_robot_id");
  // With the name free again, the run resumes at the sixth migration; the full list in order
  // proves that the first five were neither repeated nor lost.
  ASSERT_TRUE(Migrator::up(*conn_).ok());
  EXPECT_EQ(recorded(), kNames);
  EXPECT_TRUE(objects().contains("idx_command_log_robot_id"));
  EXPECT_TRUE(objects().contains("idx_command_log_owned_robot_id"));
}

TEST_F(MigratorTest, DatesInNamesDoNotReorderTheListAndOldCartItemTablesGo) {
  // The seventh migration is still to come although its date, 20250109, is earlier than those of
  // all six applied here. A migrator that took only names later than the last recorded one would
  // skip it.
  ASSERT_TRUE(run_migrations(*conn_, first(6)).ok());
  exec("CREATE TABLE cart_item (id TEXT PRIMARY KEY, account_id TEXT)");
  exec("CREATE INDEX idx_cart_item_account_id ON cart_item (account_id)");
  exec("INSERT INTO cart_item VALUES ('c1', 'a1')");
  ASSERT_TRUE(Migrator::up(*conn_).ok());
  EXPECT_EQ(recorded(), kNames);
  EXPECT_FALSE(objects().contains("cart_item"));
  EXPECT_FALSE(objects().contains("idx_cart_item_account_id"));
}

TEST_F(MigratorTest, OwnedRobotRebuildKeepsEveryRowAndLink) {
  // Eight steps leave owned_robot with its profile_id column; the ninth rebuilds the table without
  // it.
  ASSERT_TRUE(run_migrations(*conn_, first(8)).ok());
  exec("INSERT INTO profile (id, handle) VALUES ('p1', 'me')");
  exec("INSERT INTO robot (id, name) VALUES ('r1', 'arm'), ('r2', 'other')");
  // The insert names no columns, so its values follow the table's column order at this step. The
  // times of o1 have three, no, six and nine digits of fraction: a rebuild that parsed and rewrote
  // them instead of copying the text would change at least one.
  exec(
      "INSERT INTO owned_robot VALUES "
      "('o1', 'p1', 'r1', 'left', '2025-07-14T09:30:09.250+00:00', '2025-07-14T09:30:09+00:00', "
      "'2025-07-14T09:30:09.000001+00:00', '2025-07-14T09:30:09.000000100+00:00', NULL, NULL), "
      "('o2', 'p1', 'r1', NULL, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', "
      "'2025-01-01T00:00:00+00:00', NULL, '2025-01-02T00:00:00+00:00', '2025-01-03T00:00:00+00:00'), "
      "('o3', 'p1', 'r2', 'right', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', "
      "'2025-01-01T00:00:00+00:00', NULL, NULL, NULL)");
  exec(
      "INSERT INTO command_log (id, command, status, started_at, robot_id, owned_robot_id) VALUES "
      "('c1', 'run', 'running', '2025-01-01T00:00:00+00:00', 'r1', 'o1'), "
      "('c2', 'run', 'success', '2025-01-01T00:00:00+00:00', NULL, 'o3')");
  exec("INSERT INTO training_run (id, status, owned_robot_id) VALUES ('t1', 'done', 'o2')");
  // A violation that was there before the rebuild must not stop it.
  exec("PRAGMA foreign_keys = OFF");
  exec(
      "INSERT INTO command_log (id, command, status, started_at, owned_robot_id) VALUES "
      "('c3', 'run', 'failed', '2025-01-01T00:00:00+00:00', 'gone')");
  // Switching enforcement on again does not check rows already stored, so c3 keeps its link to the
  // missing owned robot 'gone'.
  exec("PRAGMA foreign_keys = ON");

  // Leaves out profile_id, so that the same query works before and after the rebuild and its
  // results can be compared directly.
  const std::string columns =
      "id, robot_id, nickname, registration_date, confirmation_date, last_active_date, created_at, "
      "updated_at, "
      "deleted_at";
  const auto owned_before = rows_of(*conn_, "SELECT " + columns + " FROM owned_robot ORDER BY id");
  const auto logs_before = rows_of(*conn_, "SELECT * FROM command_log ORDER BY id");

  ASSERT_TRUE(Migrator::up(*conn_).ok());

  EXPECT_EQ(rows_of(*conn_, "SELECT " + columns + " FROM owned_robot ORDER BY id"), owned_before);
  EXPECT_EQ(rows_of(*conn_, "SELECT * FROM command_log ORDER BY id"), logs_before);
  EXPECT_EQ(rows_of(*conn_, "SELECT owned_robot_id FROM training_run"),
            (std::vector<std::vector<std::string>>{{"o2"}}));
  EXPECT_TRUE(
      rows_of(*conn_, "SELECT 1 FROM pragma_table_info('owned_robot') WHERE name = 'profile_id'").empty());
  // Enforcement must be on again after the run; the deletes below would otherwise cascade to
  // nothing.
  EXPECT_EQ(foreign_keys_pragma(), "1");

  // The links act on the rebuilt table: deleting a template removes its owned robots, which
  // clears their command-log and training-run references; profiles no longer matter.
  exec("DELETE FROM profile");
  EXPECT_EQ(rows_of(*conn_, "SELECT count(*) FROM owned_robot").at(0).at(0), "3");
  // Removing r1 takes o1 and o2 with it and leaves o3. So c1 loses both its links, c2 keeps o3, t1
  // loses o2, and c3 still says 'gone' because no deleted row ever matched it.
  exec("DELETE FROM robot WHERE id = 'r1'");
  EXPECT_EQ(rows_of(*conn_, "SELECT id FROM owned_robot"), (std::vector<std::vector<std::string>>{{"o3"}}));
  EXPECT_EQ(
      rows_of(*conn_,
              "SELECT id, coalesce(robot_id, '-'), coalesce(owned_robot_id, '-') FROM command_log "
              "ORDER BY id"),
      (std::vector<std::vector<std::string>>{{"c1", "-", "-"}, {"c2", "-", "o3"}, {"c3", "-", "gone"}}));
  EXPECT_EQ(rows_of(*conn_, "SELECT coalesce(owned_robot_id, '-') FROM training_run"),
            (std::vector<std::vector<std::string>>{{"-"}}));
}

// A rebuild that would unlink rows is refused and leaves the database as it was.
class UnlinkingRebuild final : public Migration {
 public:
  [[nodiscard]] std::string_view name() const override { return "m20990101_000001_unlinking_rebuild"; }
  // With enforcement off, deleting a robot does not cascade, so its owned robots stay behind with
  // a dangling link. With it on they would be deleted too, and there would be no violation to
  // refuse.
  [[nodiscard]] bool needs_foreign_keys_off() const override { return true; }
  [[nodiscard]] Status up(SchemaManager& schema) const override {
    return schema.execute("DELETE FROM robot");
  }
  [[nodiscard]] Status down(SchemaManager&) const override { return {}; }
};

TEST_F(MigratorTest, RebuildWithForeignKeysOffRefusesNewViolations) {
  MigrationList list = Migrator::migrations();
  ASSERT_TRUE(run_migrations(*conn_, list).ok());
  exec("INSERT INTO robot (id) VALUES ('r1')");
  exec(
      "INSERT INTO owned_robot (id, robot_id, registration_date, confirmation_date, last_active_date) VALUES "
      "('o1', 'r1', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
  // Added only after the first run and the inserts, so the second run has this single migration
  // pending and finds o1 linked to r1.
  list.push_back(std::make_unique<UnlinkingRebuild>());

  Status failed = run_migrations(*conn_, list);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(
      failed.error(),
      "Custom Error: Migration m20990101_000001_unlinking_rebuild would leave rows of table 'owned_robot' "
      "that refer to missing rows of table 'robot'");
  // The robot is back, the version is not recorded and enforcement is on again: the refusal undid
  // the delete and also restored the connection's setting.
  EXPECT_EQ(rows_of(*conn_, "SELECT count(*) FROM robot").at(0).at(0), "1");
  EXPECT_EQ(recorded().size(), kNames.size());
  EXPECT_EQ(foreign_keys_pragma(), "1");
}

TEST_F(MigratorTest, DownStepsUndoEveryMigrationInReverse) {
  const MigrationList list = Migrator::migrations();
  ASSERT_TRUE(run_migrations(*conn_, list).ok());
  exec("INSERT INTO robot (id) VALUES ('r1')");
  exec(
      "INSERT INTO owned_robot (id, robot_id, registration_date, confirmation_date, last_active_date) VALUES "
      "('o1', 'r1', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
  auto session = conn_->acquire();
  ASSERT_TRUE(session.ok());
  SchemaManager schema(*session);
  // Newest first, because a later step may build on tables made by an earlier one. The steps are
  // called directly on one session, so the version records are not touched.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    Status done = (*it)->down(schema);
    ASSERT_TRUE(done.ok()) << (*it)->name() << ": " << done.error();
    // Checked in the middle of the loop because owned_robot itself is gone once the earlier steps
    // are undone. The forward step discarded the profile ids, so the reverse fills the column with
    // the fixed value 'local-profile'.
    if ((*it)->name() == "m20260219_000001_drop_owned_robot_profile_id") {
      auto rows = session->query("SELECT profile_id FROM owned_robot");
      ASSERT_TRUE(rows.ok()) << rows.error();
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ(rows->front().values().at(0), db::SqlValue("local-profile"));
    }
  }
  // The filter hides SQLite's own objects such as automatic indexes. The table seaql_migrations
  // remains, since no migration's down step removes it.
  auto left = session->query("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  ASSERT_TRUE(left.ok());
  std::vector<std::string> names;
  for (const auto& row : *left) names.push_back(row.values().at(0).as_text());
  // The cart-item step's reverse makes the one table no forward step makes.
  EXPECT_EQ(names, (std::vector<std::string>{"cart_item", "idx_cart_item_account_id",
                                             "idx_cart_item_account_store_status",
                                             "idx_cart_item_store_item_id", "seaql_migrations"}));
}

}  // namespace
}  // namespace quorin::migration
