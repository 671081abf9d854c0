/*
 * Runs the database layer against real SQLite files: opening and preparing a database, the
 * settings of a connection, its error texts, its transactions, and waiting for a session or a
 * lock. The opening tests steer the data folder through environment variables or pass a path of
 * their own. The ConnectionTest cases use the fixture's connection, while the waiting tests open
 * connections themselves to choose their time-outs. Failures come back as results whose text is
 * compared, often in full, so a changed wording or engine code fails here.
 */
#include "database/database.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/temp_db.hpp"
#include "migration/src/migrator.hpp"
#include "support/forked.hpp"

namespace quorin::db {
namespace {

using quorin::testing::DatabaseTest;
using quorin::testing::TempFolder;
using namespace std::chrono_literals;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // An empty value removes the variable. The old value is copied into a string first, since the
  // pointer from getenv may no longer be good after setenv or unsetenv.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was not set before is removed again rather than left as an empty string, which
  // is a different state to getenv.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would put the old value back a second time, perhaps over a later change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

std::string scalar(Connection& conn, std::string_view sql) {
  auto row = conn.query_one(sql);
  EXPECT_TRUE(row.ok() && row->has_value()) << sql;
  if (!row.ok() || !row->has_value()) return {};
  const SqlValue& v = (*row)->values().at(0);
  return v.kind() == SqlValue::Kind::Integer ? std::to_string(v.as_integer()) : v.as_text();
}

TEST(DatabaseManagerOpen, CreatesTheAppDataFolderWithItsParents) {
  TempFolder folder;
  // Neither "a" nor "b" exists yet, so opening has to create both as well as the application's own
  // folder.
  ScopedEnv xdg("XDG_DATA_HOME", (folder.path() / "a" / "b").string());
  auto manager = migration::open_database_in(db::DatabaseManager::data_folder());
  ASSERT_TRUE(manager.ok()) << manager.error();
  const auto file = folder.path() / "a" / "b" / "QuorinStudio" / "quorin-studio.db";
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  // The table holds one row for each migration that ran, so equal counts mean that all were
  // applied.
  EXPECT_EQ(scalar(*manager->connection(), "SELECT count(*) FROM seaql_migrations"),
            std::to_string(migration::Migrator::migrations().size()));
}

TEST(DatabaseManagerOpen, PlainFileWhereTheFolderShouldBeIsRefused) {
  TempFolder folder;
  ScopedEnv xdg("XDG_DATA_HOME", folder.path().string());
  // The temporary stream closes at the end of this statement, so the plain file is in place before
  // the open tries to use that name as a folder.
  std::ofstream(folder.path() / "QuorinStudio") << "not a folder";
  auto manager = migration::open_database_in(db::DatabaseManager::data_folder());
  ASSERT_FALSE(manager.ok());
  // The system's text with its number, as every system error is given.
  const std::string prefix = "Failed to create app data directory: ";
  const std::string number = " (os error " + std::to_string(ENOTDIR) + ")";
  const std::string& text = manager.error();
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  // Strictly longer than prefix and number together, so some system text must stand between them
  // without the test fixing its wording.
  EXPECT_GT(text.size(), prefix.size() + number.size()) << text;
  EXPECT_TRUE(text.ends_with(number)) << text;
}

TEST(DatabaseManagerOpen, UnknownDataFolderIsRefused) {
  // HOME has to go too: with XDG_DATA_HOME alone unset, the data folder could still be found from
  // it.
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  auto manager = migration::open_database_in(db::DatabaseManager::data_folder());
  ASSERT_FALSE(manager.ok());
  EXPECT_EQ(manager.error().rfind("Failed to get app data directory: ", 0), 0u) << manager.error();
}

TEST(DatabaseManagerOpen, AnyFileNameOpensTheFileItNames) {
  // Texts that a URI reading would take apart: blanks, non-ASCII letters, "file:", "?", "#", "%".
  const std::vector<std::string> names = {"my robots ü.db", "file:robots.db", "data?mode=ro.db",
                                          "a#b%20c.db"};
  for (const std::string& name : names) {
    // A fresh folder for each name, so the listing below holds nothing from the name before.
    TempFolder folder;
    const auto dir = folder.path() / "Ordner mit Leerzeichen";
    std::filesystem::create_directories(dir);
    auto manager = migration::open_database_at(dir / name);
    ASSERT_TRUE(manager.ok()) << name << ": " << manager.error();
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      files.push_back(entry.path().filename());
    // Exactly one entry with the unchanged name: "data?mode=ro.db" was not cut at the question
    // mark, and no helper file is left beside it.
    EXPECT_EQ(files, std::vector<std::string>{name});
  }
}

// A database file that does not exist yet is prepared beside its name, which it gets only once
// whole; the manager then works on the named file with the engine's own settings. A preparation
// that fails there leaves what it did before its error, as it would in place, and fails the
// open with its error.
TEST(DatabaseManagerOpen, ANewFileGetsItsNameOnlyOncePrepared) {
  TempFolder folder;
  const auto file = folder.path() / "robots.db";
  std::vector<std::string> seen_while_preparing;
  // Notes on each call whether the final name exists yet, which is how the test sees where the
  // preparation runs.
  const DatabaseManager::Prepare prepare = [&](Connection& conn) -> Status {
    seen_while_preparing.emplace_back(std::filesystem::exists(file) ? "named" : "not named");
    // IF NOT EXISTS matters because the preparation runs twice on the same content; a plain CREATE
    // TABLE would fail the second time.
    if (auto made = conn.execute("CREATE TABLE IF NOT EXISTS robot (name TEXT)"); !made)
      return std::move(made).take_error();
    return {};
  };
  auto manager = DatabaseManager::open_at(file, prepare);
  ASSERT_TRUE(manager.ok()) << manager.error();
  // Prepared once beside the name, then once more on the named file, which finds it done.
  EXPECT_EQ(seen_while_preparing, (std::vector<std::string>{"not named", "named"}));
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    files.push_back(entry.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"robots.db"});
  Connection& conn = *manager->connection();
  ASSERT_TRUE(conn.execute("INSERT INTO robot (name) VALUES ('arm')").ok());
  EXPECT_EQ(scalar(conn, "PRAGMA journal_mode"), "delete");
  // SQLite reports synchronous as a number, and 2 is FULL.
  EXPECT_EQ(scalar(conn, "PRAGMA synchronous"), "2");
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM robot"), "1");

  const auto failing = folder.path() / "failing.db";
  // The second CREATE TABLE repeats the first and must fail. No transaction surrounds the two, so
  // the first table is already stored when the error comes.
  const DatabaseManager::Prepare fails_halfway = [](Connection& preparing) -> Status {
    if (auto made = preparing.execute("CREATE TABLE first (id INTEGER)"); !made)
      return std::move(made).take_error();
    if (auto bad = preparing.execute("CREATE TABLE first (id INTEGER)"); !bad)
      return std::move(bad).take_error();
    return {};
  };
  auto refused = DatabaseManager::open_at(failing, fails_halfway);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("table first already exists"), std::string::npos) << refused.error();
  // Opened without a preparation, so what is read is what the failed open left in the file.
  auto reopened = Connection::open(failing);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_EQ(scalar(**reopened, "SELECT count(*) FROM sqlite_master WHERE name = 'first'"), "1");
}

TEST(DatabaseManagerOpen, FileThatCannotBeOpenedGivesTheConnectionError) {
  TempFolder folder;
  auto manager = migration::open_database_at(folder.path());  // a folder, not a file
  ASSERT_FALSE(manager.ok());
  EXPECT_EQ(manager.error(),
            "Connection Error: error returned from database: (code: 14) unable to open database file");
}

using ConnectionTest = DatabaseTest;

TEST_F(ConnectionTest, RunsWithForeignKeysOnAndTheBusyTimeOut) {
  // SQLite keeps foreign key enforcement per connection and not in the file, so it has to be
  // switched on at each open.
  EXPECT_EQ(scalar(conn(), "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(scalar(conn(), "PRAGMA busy_timeout"), "15000");
}

TEST_F(ConnectionTest, ConstraintFailuresCarryTheEngineCodeAndMessage) {
  // The parent row for the robots below; with foreign keys on, their inserts would fail without
  // it.
  exec("INSERT INTO robot (id) VALUES ('r1')");
  const std::string dates =
      "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'";
  exec(
      "INSERT INTO owned_robot (id, robot_id, nickname, registration_date, confirmation_date, "
      "last_active_date) "
      "VALUES ('o1', 'r1', 'left', " +
      dates + ")");
  // Any number of robots without a nickname.
  exec(
      "INSERT INTO owned_robot (id, robot_id, registration_date, confirmation_date, last_active_date) "
      "VALUES ('o2', 'r1', " +
      dates + "), ('o3', 'r1', " + dates + ")");
  struct Case {
    std::string sql;
    std::string error;
  };
  // The constraint codes are SQLite's extended ones, with the general constraint code 19 in the
  // low byte: 2067 is 8 * 256 + 19, and 787 is 3 * 256 + 19. The missing table gives the plain
  // code 1.
  const std::vector<Case> cases = {
      {"INSERT INTO owned_robot (id, robot_id, nickname, registration_date, confirmation_date, "
       "last_active_date) "
       "VALUES ('o4', 'r1', 'left', " +
           dates + ")",
       "Execution Error: error returned from database: (code: 2067) UNIQUE constraint failed: "
       "owned_robot.nickname"},
      {"INSERT INTO owned_robot (id, robot_id, registration_date, confirmation_date, last_active_date) "
       "VALUES ('o5', 'missing', " +
           dates + ")",
       "Execution Error: error returned from database: (code: 787) FOREIGN KEY constraint failed"},
      {"INSERT INTO robot (id) VALUES ('r1')",
       "Execution Error: error returned from database: (code: 1555) UNIQUE constraint failed: robot.id"},
      {"INSERT INTO command_log (id, command, status) VALUES ('c1', 'x', 'running')",
       "Execution Error: error returned from database: (code: 1299) NOT NULL constraint failed: "
       "command_log.started_at"},
      {"INSERT INTO nowhere VALUES (1)",
       "Execution Error: error returned from database: (code: 1) no such table: nowhere"},
  };
  for (const Case& c : cases) {
    auto done = conn().execute(c.sql);
    ASSERT_FALSE(done.ok()) << c.sql;
    EXPECT_EQ(done.error(), c.error);
  }
  // A failed read starts with "Query Error", where the failed writes above start with "Execution
  // Error".
  auto read = conn().query("SELECT missing_column FROM robot");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(),
            "Query Error: error returned from database: (code: 1) no such column: missing_column");
  // Only the three rows from the setup remain, so no refused insert left anything behind.
  EXPECT_EQ(scalar(conn(), "SELECT count(*) FROM owned_robot"), "3");
}

TEST_F(ConnectionTest, RefusesStatementTextsItCannotRunAsOneBoundStatement) {
  // In turn: two statements in one text, a placeholder without a value, and more values than
  // placeholders.
  const std::vector<std::pair<std::string, Params>> cases = {
      {"INSERT INTO robot (id) VALUES ('a'); DROP TABLE robot", {}},
      {"INSERT INTO robot (id) VALUES (?)", {}},
      {"INSERT INTO robot (id) VALUES (?)", {SqlValue("a"), SqlValue("b")}},
  };
  for (const auto& [sql, params] : cases) {
    auto done = conn().execute(sql, params);
    EXPECT_FALSE(done.ok()) << sql;
  }
  // Zero rows shows that the first half of the two-statement text did not run either. The count
  // itself would fail if the table had been dropped.
  EXPECT_EQ(scalar(conn(), "SELECT count(*) FROM robot"), "0");
}

TEST_F(ConnectionTest, CachedStatementsStayCorrectPastTheCacheSizeAndAfterAFailure) {
  for (int i = 0; i < 150; ++i) {
    // The number is part of the text, so each round is a different statement, while the bound
    // value stays 1: round 7 runs "SELECT ? + 7" and gives 8.
    auto v = conn().query_one("SELECT ? + " + std::to_string(i), {SqlValue(std::int64_t{1})});
    ASSERT_TRUE(v.ok() && v->has_value());
    EXPECT_EQ((*v)->values().at(0).as_integer(), 1 + i);
  }
  const std::string insert = "INSERT INTO robot (id, name) VALUES (?, ?)";
  ASSERT_TRUE(conn().execute(insert, {SqlValue("r1"), SqlValue("one")}).ok());
  // The same text fails on the duplicate id and must then run again with new values. Anything left
  // over from the failed run would show in the third insert or in the list below.
  EXPECT_FALSE(conn().execute(insert, {SqlValue("r1"), SqlValue("again")}).ok());
  ASSERT_TRUE(conn().execute(insert, {SqlValue("r2"), SqlValue(nullptr)}).ok());
  EXPECT_EQ(scalar(conn(), "SELECT group_concat(id || ':' || coalesce(name, '-')) FROM robot"),
            "r1:one,r2:-");
}

TEST_F(ConnectionTest, TransactionKeepsAllOrNothing) {
  // The first insert succeeds inside the transaction and the second breaks the primary key.
  // Returning that error is what makes the transaction undo both.
  Status failed = conn().transaction([](Session& s) -> Status {
    if (auto a = s.execute("INSERT INTO robot (id) VALUES ('r1')"); !a) return std::move(a).take_error();
    if (auto b = s.execute("INSERT INTO robot (id) VALUES ('r1')"); !b) return std::move(b).take_error();
    return {};
  });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(scalar(conn(), "SELECT count(*) FROM robot"), "0");
  // The same id goes in without a conflict because the failed transaction left no row.
  Status done = conn().transaction([](Session& s) -> Status {
    if (auto a = s.execute("INSERT INTO robot (id) VALUES ('r1')"); !a) return std::move(a).take_error();
    return {};
  });
  EXPECT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(scalar(conn(), "SELECT count(*) FROM robot"), "1");
}

// The waiters' own wait is long (a loaded machine may take its time to hand the session on);
// the failing wait is another pool's, whose session is never given back.
TEST(ConnectionWaiting, CallersAreServedInArrivalOrderAndALongWaitFails) {
  TempFolder folder;
  auto opened = Connection::open(folder.path() / "wait.db", ConnectionOptions{.acquire_timeout = 60s});
  ASSERT_TRUE(opened.ok());
  Connection& conn = **opened;

  std::mutex mutex;
  std::vector<char> order;
  // While this session is held, each waiter has to queue. It is an optional so that the test can
  // give it back at a chosen moment.
  std::optional<Session> held;
  {
    auto s = conn.acquire();
    ASSERT_TRUE(s.ok());
    held.emplace(std::move(*s));
  }
  auto waiter = [&](char name) {
    return std::thread([&, name] {
      // The session is declared before the lock and so is released after it: a waiter has written
      // down its name before the next one can be served. The recorded order is therefore the order
      // of service.
      auto s = conn.acquire();
      std::lock_guard lock(mutex);
      order.push_back(s.ok() ? name : '!');
    });
  };
  // Each waiter is in the queue before the next one comes.
  auto queued = [&](std::size_t count) {
    while (conn.waiting_count() < count) std::this_thread::yield();
  };
  std::thread first = waiter('A');
  queued(1);
  std::thread second = waiter('B');
  queued(2);
  std::thread third = waiter('C');
  queued(3);
  // Giving the session back starts the chain; each waiter then passes it on when its thread
  // function ends.
  held.reset();
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(order, (std::vector<char>{'A', 'B', 'C'}));

  auto short_wait = Connection::open(folder.path() / "wait.db", ConnectionOptions{.acquire_timeout = 200ms});
  ASSERT_TRUE(short_wait.ok());
  // Stays alive to the end of the test, so the execute below finds no free session and runs into
  // the 200 ms limit.
  auto s = (*short_wait)->acquire();
  ASSERT_TRUE(s.ok());
  auto late = (*short_wait)->execute("SELECT 1");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "Failed to acquire connection from pool: Connection pool timed out");
}

TEST(ConnectionWaiting, AnotherProcessesLockEndsAfterTheBusyTimeOut) {
  TempFolder folder;
  const auto file = folder.path() / "locked.db";
  auto ours = Connection::open(file, ConnectionOptions{.busy_timeout = 200ms});
  auto theirs = Connection::open(file);
  ASSERT_TRUE(ours.ok() && theirs.ok());
  // Created before the lock is taken, since creating a table is a write and would itself be
  // blocked.
  ASSERT_TRUE((*ours)->execute("CREATE TABLE t (x)").ok());
  auto lock = (*theirs)->acquire();
  ASSERT_TRUE(lock.ok());
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write. The
  // transaction stays open because the session is kept in lock.
  ASSERT_TRUE(lock->execute("BEGIN IMMEDIATE").ok());
  const auto start = std::chrono::steady_clock::now();
  auto write = (*ours)->execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write.ok());
  // Both connections belong to this process, and the text names no holder, unlike the one for a
  // lock held by another process.
  EXPECT_EQ(write.error(), "Execution Error: error returned from database: (code: 5) database is locked");
  // The bound lies 50 ms under the time-out: small timing differences pass, but a refusal without
  // waiting does not.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  ASSERT_TRUE(lock->execute("COMMIT").ok());
}

// Another program stopped inside a write transaction: a write here waits out the busy time-out
// and then says which process holds the database; once that process has ended, the write passes.
TEST(ConnectionWaiting, AWriteThatFindsTheDatabaseHeldNamesTheProcessThatHoldsIt) {
  TempFolder folder;
  const auto file = folder.path() / "held.db";
  auto ours = Connection::open(file, ConnectionOptions{.busy_timeout = 200ms});
  ASSERT_TRUE(ours.ok());
  ASSERT_TRUE((*ours)->execute("CREATE TABLE t (x)").ok());
  // Declared outside the callback so that the connection, and with it the open transaction,
  // outlives the callback's return.
  std::shared_ptr<Connection> theirs;
  const pid_t holder = quorin::test::stopped_holding([&] {
    auto opened = Connection::open(file);
    if (!opened.ok()) return false;
    theirs = *opened;
    // Leaves the transaction open on purpose, with a row written but not committed, and reports
    // success only if both statements passed.
    return theirs->execute("BEGIN IMMEDIATE").ok() && theirs->execute("INSERT INTO t VALUES (2)").ok();
  });
  ASSERT_GT(holder, 0);
  auto write = (*ours)->execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(),
            "Execution Error: error returned from database: (code: 5) database is locked: another "
            "Quorin Studio process (pid " +
                std::to_string(holder) + ") holds the database; try again once it has finished");
  ::kill(holder, SIGKILL);
  int status = 0;
  // Once waitpid returns, the process has ended and the system has dropped its file locks, so the
  // next write cannot meet them.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE((*ours)->execute("INSERT INTO t VALUES (1)").ok());
  EXPECT_EQ(scalar(**ours, "SELECT COUNT(*) FROM t"), "1") << "the stopped program's row went with it";
}

}  // namespace
}  // namespace quorin::db
