// get_command_logs_paginated through the dispatcher against the same statements run directly
// on the SQLite C API, over a log of 1,000,000 rows for 20 owned robots. Prints, per query, the
// median of 20 calls each way and their ratio (target: at most 1.5). The controller column is
// the same call without the dispatcher's hop to the runtime and back, and the hand-over column
// that hop alone (an empty task handed to the runtime and its end waited for), for telling the
// three apart: what the command adds to the controller is the hand-over.
//
//   command_log_page_bench [rows]     (default 1000000)

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/models/listing.hpp"
#include "core/types/datetime.hpp"
#include "database/database.hpp"
#include "main/app/async_runtime.hpp"
#include "main/app/command_args.hpp"
#include "main/app/dispatcher.hpp"
#include "migration/src/migrator.hpp"
#include "modules/log/controllers/command_log_controller.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// main prints "median of 20" as fixed text in its table header, so a change here needs that text
// changed too. median_ms also needs this count to be even.
constexpr int kRuns = 20;
// One scenario filters on "own-7", so at least eight robots are needed for that query to match
// rows.
constexpr int kOwnedRobots = 20;
constexpr std::int64_t kFirstStart = 1'735'689'600;  // 2025-01-01T00:00:00Z
// Sets how much of the log a time filter selects: one row every 30 s puts 86,400 / 30 = 2,880 rows
// in a day, and 1,000,000 rows span about 347 days.
constexpr std::int64_t kStepSeconds = 30;

// Gives the dispatcher a real state registry and a real thread pool, while the window and process
// operations do nothing. The destructor body waits on the runtime before either member is
// destroyed, so states_ still exists during that wait.
class BenchApp final : public quorin::AppHandle {
 public:
  BenchApp() : runtime_(2) {}
  ~BenchApp() override { runtime_.wait_idle(); }
  void send(std::string_view, quorin::json::Value) override {}
  quorin::StateRegistry& states() override { return states_; }
  quorin::AsyncRuntime& runtime() override { return runtime_; }
  quorin::WindowControl* window(std::string_view) override { return nullptr; }
  void exit(int) override {}
  void restart() override {}

  // Turns the callback-style command into a blocking call: the reply fills a promise and the
  // calling thread sleeps on its future. args is const, so one parsed value can serve all the
  // timed calls.
  quorin::Expected<quorin::json::Value> call(const std::string& name, const quorin::json::Value& args) {
    // Shared with the callback, so the promise outlives this frame if call() returns early. The
    // reply must come once only, as a second set_value throws.
    auto answer = std::make_shared<std::promise<quorin::Expected<quorin::json::Value>>>();
    auto future = answer->get_future();
    quorin::CommandCall command{name, args, [answer](quorin::Expected<quorin::json::Value> result) {
                                  answer->set_value(std::move(result));
                                }};
    // Returns before get(), since a command that was not taken would leave nothing to wait for.
    if (!quorin::invoke_handler(*this, std::move(command))) return quorin::err("not handled");
    return future.get();
  }

  // An empty task through the runtime, waited for as call() waits for its answer.
  void hand_over() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    runtime_.spawn([done] { done->set_value(); });
    future.get();
  }

 private:
  quorin::StateRegistry states_;
  quorin::ThreadPoolRuntime runtime_;
};

// Closes the handle at scope end, and closing a null handle is a no-op. Statements must be
// finalized before that, because sqlite3_close refuses to close a connection that still has some.
struct Sqlite {
  sqlite3* db = nullptr;
  ~Sqlite() { sqlite3_close(db); }
};

// Accepts the success codes of both kinds of call: SQLITE_OK from open, prepare and exec,
// SQLITE_ROW or SQLITE_DONE from step. On any other code it prints the connection's message and
// ends the process with status 1.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The stored form of a time, used for the inserted rows and for the texts bound in the direct
// query. json_time renders the same second for the command's filters, so both sides select the
// same range.
std::string db_time(std::int64_t unix_seconds) {
  return quorin::DateTime::from_unix(unix_seconds).to_db_text();
}
std::string json_time(std::int64_t unix_seconds) {
  return quorin::DateTime::from_unix(unix_seconds).to_json_text();
}

// Writes through a connection of its own, so the tables must already exist; main opens the
// database through the migrator first. Parents go in before children: templates, then owned
// robots, then log rows.
void fill(const std::filesystem::path& file, int rows) {
  Sqlite s;
  check(sqlite3_open(file.c_str(), &s.db), s.db, "open");
  check(sqlite3_exec(s.db, "PRAGMA foreign_keys = ON; BEGIN", nullptr, nullptr, nullptr), s.db, "begin");
  const std::string now = db_time(kFirstStart);
  for (int t = 0; t < 2; ++t) {
    const std::string sql = "INSERT INTO robot (id, name, robot_type, created_at, updated_at) VALUES ('tpl-" +
                            std::to_string(t) + "', 'Template " + std::to_string(t) + "', 'type" +
                            std::to_string(t) + "', '" + now + "', '" + now + "')";
    check(sqlite3_exec(s.db, sql.c_str(), nullptr, nullptr, nullptr), s.db, "template");
  }
  // Robots alternate between the two templates, so own-7 belongs to tpl-1. The log rows below
  // repeat the same modulo to name the matching template.
  for (int r = 0; r < kOwnedRobots; ++r) {
    const std::string sql =
        "INSERT INTO owned_robot (id, robot_id, nickname, registration_date, confirmation_date, "
        "last_active_date) "
        "VALUES ('own-" +
        std::to_string(r) + "', 'tpl-" + std::to_string(r % 2) + "', 'arm-" + std::to_string(r) + "', '" +
        now + "', '" + now + "', '" + now + "')";
    check(sqlite3_exec(s.db, sql.c_str(), nullptr, nullptr, nullptr), s.db, "owned robot");
  }
  sqlite3_stmt* insert = nullptr;
  check(
      sqlite3_prepare_v2(s.db,
                         "INSERT INTO command_log (id, command, status, exit_code, robot_id, owned_robot_id, "
                         "execution_time_ms, started_at, completed_at, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         -1, &insert, nullptr),
      s.db, "prepare insert");
  // Each status lasts seven rows, and the pattern repeats after 35: rows 0 to 20 succeed, 21 to 27
  // fail, 28 to 34 are running. About a fifth of the log therefore matches the "failed" filter.
  // Robots repeat every 20 rows, which does not line up with 35, so each robot gets all three
  // statuses in a full-size log.
  const char* statuses[] = {"success", "success", "success", "failed", "running"};
  for (int i = 0; i < rows; ++i) {
    const int owned = i % kOwnedRobots;
    const char* status = statuses[(i / 7) % 5];
    const std::int64_t start = kFirstStart + static_cast<std::int64_t>(i) * kStepSeconds;
    char id[48];
    // The row number leads as eight hex digits, so ids are unique and sort in insertion order: row
    // 255 becomes "000000ff-0000-7000-8000-000000000000". The 36 characters and the terminator fit
    // the buffer.
    std::snprintf(id, sizeof id, "%08x-0000-7000-8000-000000000000", static_cast<unsigned>(i));
    const std::string command = "python -m lerobot.teleoperate --robot.id=arm-" + std::to_string(owned);
    const std::string started = db_time(start);
    // Twenty seconds after the start, in agreement with the 20,000 ms bound as the execution time.
    const std::string completed = db_time(start + 20);
    // SQLITE_TRANSIENT makes SQLite copy the text, as these buffers end with the iteration. The
    // status can be SQLITE_STATIC because it points at a string literal.
    sqlite3_bind_text(insert, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, command.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, status, -1, SQLITE_STATIC);
    // Bindings survive sqlite3_reset, so both branches must set parameters 4, 7 and 9. Otherwise a
    // running row would keep the exit code, duration and completion time of the row before it.
    if (std::string_view(status) == "running") {
      sqlite3_bind_null(insert, 4);
      sqlite3_bind_null(insert, 7);
      sqlite3_bind_null(insert, 9);
    } else {
      sqlite3_bind_int(insert, 4, std::string_view(status) == "failed" ? 1 : 0);
      sqlite3_bind_int64(insert, 7, 20'000);
      sqlite3_bind_text(insert, 9, completed.c_str(), -1, SQLITE_TRANSIENT);
    }
    const std::string robot = "tpl-" + std::to_string(owned % 2);
    const std::string owned_id = "own-" + std::to_string(owned);
    sqlite3_bind_text(insert, 5, robot.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 6, owned_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 8, started.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 10, started.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 11, started.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(insert), s.db, "insert");
    // The statement must be reset before the next row's values can be bound.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  // ANALYZE runs after the commit so that the planner's statistics describe the full table.
  check(sqlite3_exec(s.db, "COMMIT; ANALYZE", nullptr, nullptr, nullptr), s.db, "commit");
}

// The listing's two statements, as the command runs them, with every value read as a caller would.
struct DirectQuery {
  // Must begin with " AND " when not empty, as it is pasted straight after that condition.
  std::string where;                // after "WHERE deleted_at IS NULL"
  // One text for each "?" in where; they are bound twice, once for the count and once for the
  // page.
  std::vector<std::string> values;  // bound texts, in order
  std::int64_t limit = 20;
  std::int64_t offset = 0;
};

// Each name carries its table because both tables have columns such as id, description and
// created_at, which would be ambiguous in the join.
constexpr const char* kColumns =
    "\"command_log\".\"id\", \"command_log\".\"command\", \"command_log\".\"description\", "
    "\"command_log\".\"status\", \"command_log\".\"exit_code\", \"command_log\".\"output\", "
    "\"command_log\".\"error_message\", \"command_log\".\"robot_id\", \"command_log\".\"owned_robot_id\", "
    "\"command_log\".\"execution_time_ms\", \"command_log\".\"started_at\", "
    "\"command_log\".\"completed_at\", "
    "\"command_log\".\"created_at\", \"command_log\".\"updated_at\", \"command_log\".\"deleted_at\", "
    "\"robot\".\"id\", \"robot\".\"name\", \"robot\".\"long_name\", \"robot\".\"description\", "
    "\"robot\".\"short_description\", \"robot\".\"image\", \"robot\".\"robot_type\", "
    "\"robot\".\"github_url\", "
    "\"robot\".\"created_at\", \"robot\".\"updated_at\", \"robot\".\"deleted_at\"";

// Keeps the reads of the direct query from being optimised away.
std::size_t g_bytes_read = 0;

// Both statements are prepared and finalized on each call, so the direct time includes SQLite's
// parsing and planning. The returned total lets main check that the command answered the same
// query.
std::int64_t run_direct(sqlite3* db, const DirectQuery& q) {
  const std::string where = " WHERE \"command_log\".\"deleted_at\" IS NULL" + q.where;
  sqlite3_stmt* count = nullptr;
  check(sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM \"command_log\"" + where).c_str(), -1, &count, nullptr),
        db, "prepare count");
  for (std::size_t k = 0; k < q.values.size(); ++k) {
    sqlite3_bind_text(count, static_cast<int>(k + 1), q.values[k].c_str(), -1, SQLITE_TRANSIENT);
  }
  // COUNT(*) yields exactly one row even when nothing matches, so column 0 can be read. That read
  // has to precede the finalize.
  check(sqlite3_step(count), db, "count");
  const std::int64_t total = sqlite3_column_int64(count, 0);
  sqlite3_finalize(count);

  sqlite3_stmt* page = nullptr;
  const std::string sql = std::string("SELECT ") + kColumns +
                          " FROM \"command_log\" LEFT JOIN \"robot\" ON \"command_log\".\"robot_id\" = "
                          "\"robot\".\"id\"" +
                          where + " ORDER BY \"command_log\".\"started_at\" DESC LIMIT ? OFFSET ?";
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &page, nullptr), db, "prepare page");
  int k = 1;
  // Parameters count from 1, filters first, then limit and offset: the one-day range binds its
  // times as 1 and 2, the limit as 3 and the offset as 4.
  for (const std::string& v : q.values) sqlite3_bind_text(page, k++, v.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(page, k++, q.limit);
  sqlite3_bind_int64(page, k, q.offset);
  std::size_t bytes = 0;
  while (sqlite3_step(page) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(page); ++c) {
      if (sqlite3_column_type(page, c) == SQLITE_NULL) continue;
      // SQLite converts a number to text to answer this, so an execution time of 20000 adds 5
      // bytes.
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(page, c));
      (void)sqlite3_column_text(page, c);
    }
  }
  sqlite3_finalize(page);
  g_bytes_read += bytes;
  return total;
}

// Averages the two middle samples, indexes 9 and 10 of 20, so the count must be even and at least
// 2. The vector is taken by value because sorting reorders it.
double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return (samples[samples.size() / 2 - 1] + samples[samples.size() / 2]) / 2.0;
}

// Medians of each way, the calls alternating so that all meet the same machine load.
template <class... F>
std::vector<double> time_medians(F&&... ways) {
  (ways(), ...);  // warm the page cache and the statement caches
  // One list per callable, in argument order; the returned medians keep that order.
  std::vector<std::vector<double>> samples(sizeof...(F));
  for (int i = 0; i < kRuns; ++i) {
    // The comma fold runs the callables left to right, so counting k up from zero puts each sample
    // in its own callable's list.
    std::size_t k = 0;
    (
        [&] {
          const auto begin = Clock::now();
          ways();
          // The clock is read before push_back runs, so growing the list is not part of the
          // sample.
          samples[k++].push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        }(),
        ...);
  }
  std::vector<double> medians;
  for (auto& way : samples) medians.push_back(median_ms(std::move(way)));
  return medians;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  // mkdtemp overwrites the six X characters in place, hence the writable string. The folder
  // belongs to this run alone, so removing it whole at the end is enough.
  std::string pattern = (std::filesystem::temp_directory_path() / "quorin-page-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  const std::filesystem::path file = folder / "quorin-studio.db";

  // Declared outside the inner block, which ends before the folder is removed, so the app and the
  // direct connection are gone by then.
  int status = 0;
  {
    auto manager = quorin::migration::open_database_at(file);
    if (!manager) {
      std::fprintf(stderr, "open: %s\n", manager.error().c_str());
      return 1;
    }
    const auto fill_begin = Clock::now();
    fill(file, rows);
    std::printf("filled %d command-log rows over %d owned robots in %.1f s\n", rows, kOwnedRobots,
                std::chrono::duration<double>(Clock::now() - fill_begin).count());

    BenchApp app;
    (void)app.states().manage(std::make_shared<quorin::db::DatabaseManager>(std::move(*manager)));
    const quorin::db::SharedConnection connection =
        app.states().try_get<quorin::db::DatabaseManager>()->connection();
    // A separate read-only handle, so the baseline does not go through the application's
    // connection and cannot change the data.
    Sqlite direct;
    check(sqlite3_open_v2(file.c_str(), &direct.db, SQLITE_OPEN_READONLY, nullptr), direct.db, "open direct");

    const std::int64_t day_start = kFirstStart + 100LL * 86'400;
    // Rounds up: 1,000,000 rows give page 50,000 and 45 rows give page 3. The direct query skips
    // the pages before it, (50,000 - 1) * 20 = 999,980 rows.
    const std::int64_t last_page = (rows + 19) / 20;
    // States one query twice, as JSON for the command and as SQL for the baseline; the two must be
    // edited together.
    struct Scenario {
      const char* label;
      std::string filters;
      std::string pagination;
      DirectQuery direct;
    };
    // The range adds 86,399 rather than 86,400 because both bounds are inclusive, which keeps the
    // next day's first row out.
    const std::vector<Scenario> scenarios = {
        {"page 1, unfiltered", "{}", "{}", {}},
        {"page 1, status failed",
         R"({"status":"failed"})",
         "{}",
         {" AND \"command_log\".\"status\" = ?", {"failed"}}},
        {"page 1, one owned robot",
         R"({"owned_robot_id":"own-7"})",
         "{}",
         {" AND \"command_log\".\"owned_robot_id\" = ?", {"own-7"}}},
        {"page 1, one-day range",
         R"({"started_after":")" + json_time(day_start) + R"(","started_before":")" +
             json_time(day_start + 86'399) + R"("})",
         "{}",
         {" AND \"command_log\".\"started_at\" >= ? AND \"command_log\".\"started_at\" <= ?",
          {db_time(day_start), db_time(day_start + 86'399)}}},
        {"last page, unfiltered",
         "{}",
         R"({"page":)" + std::to_string(last_page) + "}",
         {"", {}, 20, (last_page - 1) * 20}},
    };

    std::printf("%-26s %12s %12s %12s %8s %14s\n", "query (median of 20)", "command ms", "controller ms",
                "direct ms", "ratio", "hand-over ms");
    for (const Scenario& s : scenarios) {
      auto args = quorin::json::parse("{\"filters\":" + s.filters + ",\"pagination\":" + s.pagination + "}");
      if (!args) return 1;
      // An untimed call that checks the command is answered and its total agrees with the direct
      // count. A mismatch sets the exit status, but the scenario is still timed.
      auto probe = app.call("get_command_logs_paginated", *args);
      if (!probe) {
        std::fprintf(stderr, "%s: %s\n", s.label, probe.error().c_str());
        return 1;
      }
      const auto* total = probe->find("total");
      const std::int64_t direct_total = run_direct(direct.db, s.direct);
      if (total == nullptr || total->as_i64() != direct_total) {
        std::fprintf(stderr, "%s: totals differ\n", s.label);
        status = 1;
      }
      // Decoded once, outside the timing, so the controller column leaves out the cost of reading
      // the arguments. Both keys were written into the text parsed above.
      auto filters = quorin::json::from_value<quorin::CommandLogFilters>(*args->find("filters"));
      auto pagination = quorin::json::from_value<quorin::PaginationParameters>(*args->find("pagination"));
      if (!filters || !pagination) return 1;
      // The order of these callables fixes the indexes used below: 0 command, 1 controller, 2
      // direct, 3 hand-over.
      const std::vector<double> medians =
          time_medians([&] { (void)app.call("get_command_logs_paginated", *args); },
                       [&] {
                         auto page = quorin::command_log_controller::get_command_logs_paginated(
                             *connection, *filters, *pagination);
                         (void)quorin::command::to_answer(std::move(page));
                       },
                       [&] { (void)run_direct(direct.db, s.direct); }, [&] { app.hand_over(); });
      // Compares the whole command with the direct statements. Exceeding 1.5 only marks the line
      // and leaves the exit status alone.
      const double ratio = medians[0] / medians[2];
      std::printf("%-26s %12.3f %12.3f %12.3f %8.2f %14.3f%s\n", s.label, medians[0], medians[1], medians[2],
                  ratio, medians[3], ratio <= 1.5 ? "" : "  (above 1.5)");
    }
  }
  // With an error code passed in, a failed removal does not throw and does not affect the result.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}
