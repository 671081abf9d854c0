// The start of a supervised run with real children (a shell), a real database file and the
// starters' rules as the tests give them: where a start fails, what is left of it (the child, its
// row, its table entry), and a run that goes through its output and its end.

#include "modules/control/services/supervised_run/supervised_run.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "modules/control/services/teleop_fixture.hpp"
#include "services/process/process_test_support.hpp"
#include "support/temp_database.hpp"
#include "support/temp_folder.hpp"

namespace quorin::supervised_run {
namespace {

namespace fs = std::filesystem;
using process::testing::eventually;
using teleop_testing::EventApp;
using teleop_testing::LogRow;

class SupervisedRunTest : public ::testing::Test {
 protected:
  // A run of `sh -c script` whose failures say which step failed.
  RunStart run(const std::string& script) {
    RunStart start;
    start.nickname = "arm";
    start.command.program = "/bin/sh";
    start.command.args = {"-c", script};
    start.command.end_with_program = true;
    start.row = {"sh -c " + script, std::nullopt, std::nullopt};
    start.spawn_failure = [](std::string_view error) { return "spawn: " + std::string(error); };
    start.row_failure = [](std::string_view error) { return "row: " + std::string(error); };
    start.exit_event = events::kTeleopProcessShutdown;
    start.exit_message = "The run ended";
    start.timing.at_exit = true;
    return start;
  }
  std::vector<LogRow> rows() { return teleop_testing::command_log_rows(*database_.connection()); }
  [[nodiscard]] bool table_is_empty() {
    std::lock_guard lock(table_->mutex);
    return table_->children.empty();
  }

  EventApp app_;
  test::TempDatabase database_;
  test::TempFolder folder_;
  std::optional<db::SharedConnection> connection_ = database_.connection();
  std::shared_ptr<process::ChildTable> table_ = std::make_shared<process::ChildTable>();
};

// Each step that fails leaves only what its row time says: a row made before the spawn is closed
// as failed with the start's error; a child already running is ended and nothing holds it.
TEST_F(SupervisedRunTest, AStartThatFailsLeavesNeitherAChildNorAnOpenRow) {
  struct Case {
    std::string name;
    RowTime row_time;
    bool spawns;         // the program can be run
    bool row_fails;      // the command log cannot take the row
    bool started_fails;  // the starter's own step refuses
    std::string error;   // the start's error, from its beginning
    std::size_t rows;    // rows left, each "failed" with the error
  };
  const std::vector<Case> cases = {
      {"spawn fails, row before", RowTime::BeforeSpawn, false, false, false, "spawn: ", 1},
      {"spawn fails, row after", RowTime::AfterSpawn, false, false, false, "spawn: ", 0},
      {"row fails after the spawn", RowTime::AfterSpawn, true, true, false, "row: ", 0},
      {"row fails before the spawn", RowTime::BeforeSpawn, true, true, false, "row: ", 0},
      {"the starter's step refuses", RowTime::BeforeSpawn, true, false, true, "refused by the starter", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDatabase database;
    connection_ = database.connection();
    if (c.row_fails) {
      ASSERT_TRUE((*connection_)->execute("DROP TABLE command_log").ok());
    }
    RunStart start = run("exec sleep 300");
    start.row_time = c.row_time;
    if (!c.spawns) start.command.program = (folder_.path() / "no-such-program").string();
    std::vector<std::uint32_t> abandoned;
    start.started = [&](const process::Child&) -> Status {
      if (c.started_fails) return err("refused by the starter");
      return {};
    };
    start.abandoned = [&](std::uint32_t pid) { abandoned.push_back(pid); };

    const Status started = start_supervised_run(app_, table_, connection_, std::move(start));
    ASSERT_FALSE(started.ok());
    EXPECT_TRUE(started.error().starts_with(c.error)) << started.error();
    EXPECT_TRUE(table_is_empty());
    // Every process the start made has ended and been reaped: the child and its group's guard.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a process of the failed start is left";
    EXPECT_EQ(abandoned.size(), c.started_fails ? 1U : 0U);
    if (c.row_fails) continue;
    const auto left = teleop_testing::command_log_rows(**connection_);
    ASSERT_EQ(left.size(), c.rows);
    for (const LogRow& row : left) {
      EXPECT_EQ(row.status, "failed");
      EXPECT_EQ(row.error_message, std::optional<std::string>(started.error()));
    }
  }
}

// A run that goes through: both pipes relayed under their prefixes, the starter's step and the
// exit report told the child's id, the row closed with the exit status once the child has ended
// by itself, and the table entry gone.
TEST_F(SupervisedRunTest, ARunRelaysBothPipesAndItsEndClosesItsRow) {
  RunStart start = run("echo out-line; echo err-line >&2; exit 3");
  start.output = PipeRelays{"arm", "arm-err", events::kTeleopLog};
  std::uint32_t started_pid = 0;
  std::vector<std::uint32_t> ended;
  start.started = [&](const process::Child& child) -> Status {
    started_pid = child.id();
    return {};
  };
  start.on_exit = [&](std::uint32_t pid) {
    // Told before the row is closed.
    ended.push_back(pid);
    EXPECT_EQ(rows().at(0).status, "running");
  };
  ASSERT_TRUE(start_supervised_run(app_, table_, connection_, std::move(start)).ok());
  ASSERT_TRUE(eventually([&] { return !app_.payloads("teleop-process-shutdown").empty(); }));
  EXPECT_EQ(json::to_string(app_.payloads("teleop-process-shutdown")[0]),
            R"({"exit_code":3,"message":"The run ended","nickname":"arm"})");
  EXPECT_TRUE(eventually([&] { return rows().size() == 1 && rows()[0].status == "failed"; }));
  EXPECT_EQ(rows()[0].exit_code, std::optional<std::int32_t>(3));
  EXPECT_EQ(ended, std::vector<std::uint32_t>{started_pid});
  EXPECT_TRUE(table_is_empty());
  for (const process::Done& done : table_->take_workers())
    ASSERT_TRUE(done.wait_for(std::chrono::minutes(1)));
  auto lines = app_.texts("teleop-log");
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"[arm-err] err-line", "[arm] out-line"}));
}

}  // namespace
}  // namespace quorin::supervised_run
