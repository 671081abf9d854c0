/*
 * Checks how the end of a child process reaches its command log row, along two paths. When a child
 * ends by itself, the monitor passes the exit code to the callback from close_row_on_exit, which
 * completes the row. When a stop is requested, record_process_exit completes the row instead and
 * the monitor ends without a shutdown event. Monitors, output pipelines and stop records run in
 * the background, so a test that starts them waits on their Done handles before it reads the row,
 * the events or the table entry.
 */
#include "modules/log/services/process_exit_log.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/entities/command_log.hpp"
#include "modules/log/services/command_log_recording.hpp"
#include "services/process/exit_monitor.hpp"
#include "services/process/monitored_child.hpp"
#include "services/process/output_pipeline.hpp"
#include "services/process/process_test_support.hpp"
#include "support/fake_runtime.hpp"
#include "support/temp_database.hpp"

namespace quorin::command_log_service {
namespace {

using process::Child;
using process::ChildCommand;
using process::Done;
using process::MonitorTiming;
using process::OutputSinkConfig;
namespace testing = process::testing;

using namespace std::chrono_literals;
using quorin::test::FakeRuntime;
using quorin::test::FakeScript;
using testing::expect_teleop_exit;
using testing::kFast;
using testing::RecordingApp;
using testing::StreamCapture;
using testing::teleop_exit;

// The columns of one command_log row that the tests compare. The completion time differs on every
// run, so completed keeps only whether completed_at is set.
struct StoredRow {
  std::string status;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error_message;
  bool completed = false;
};

// A real runtime script as local teleoperation starts it, a real database and a process table:
// the monitor with the report that closes the child's row, as the process starters use it.
class ProcessExitLogTest : public testing::MonitoredChildTest {
 protected:
  void SetUp() override {
    MonitoredChildTest::SetUp();
    connection_ = database_.connection();
    ASSERT_TRUE(connection_);
  }

  // Returns an empty id when the insert fails. The check is an EXPECT because gtest's ASSERT
  // macros can't be used in a function that returns a value.
  std::string new_row() {
    auto row = command_log_service::create_robot_command_log(
        *connection_,
        {"python " + std::string(FakeRuntime::kTeleoperate) + " --id=arm1", "kestrova", "arm1"});
    EXPECT_TRUE(row.ok()) << (row.ok() ? "" : row.error());
    return row.ok() ? row->id : std::string();
  }

  // A failed query or a missing row gives a default StoredRow, with an empty status and completed
  // false, so the caller's comparisons fail instead of an empty result being dereferenced.
  StoredRow row(const std::string& id) {
    auto found = connection_->query_one(
        "SELECT status, exit_code, error_message, completed_at FROM command_log WHERE id = ?", {id});
    EXPECT_TRUE(found.ok() && found->has_value());
    StoredRow out;
    if (!found.ok() || !found->has_value()) return out;
    // The first star opens the query result, the second the optional row inside it; the return
    // above rules out both being empty.
    const db::Row& r = **found;
    out.status = *r.get<std::string>("status");
    out.exit_code = *r.get<std::optional<std::int32_t>>("exit_code");
    out.error_message = *r.get<std::optional<std::string>>("error_message");
    out.completed = r.get<std::optional<std::string>>("completed_at")->has_value();
    return out;
  }

  // What a stop service does: remove the entry, set the flag, complete the row, end the tree.
  Done stop(const std::shared_ptr<Child>& child, const std::string& row_id) {
    // The row is recorded before kill_tree runs, so it describes a requested stop and not the
    // signal that ends the child: the stop test expects "success" with a null exit code.
    remove_entry();
    child->stop_flag()->request();
    Done recorded = record_process_exit(*child, connection_, row_id);
    (void)child->kill_tree();
    // This handle covers the recording alone. The monitor and the output pipelines have their own
    // handles, which the caller must wait on separately.
    return recorded;
  }

  testing::TempDir dir_;
  test::TempDatabase database_;
  // Declared after database_, so this reference is released before the temporary database is
  // destroyed.
  db::SharedConnection connection_;
  RecordingApp app_;
};

// The statuses a monitor may report, as the row stores them, including those no child of the
// fixture ends with (unknown, negative).
TEST_F(ProcessExitLogTest, TheRowStoresTheOutcomeOfEveryReportedStatus) {
  struct Case {
    std::optional<std::int32_t> reported;
    std::string status;
    std::optional<std::string> error_message;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "success", std::nullopt},
      {0, "success", std::nullopt},
      {1, "failed", "Process exited with code: 1"},
      {-5, "failed", "Process exited with code: -5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported ? std::to_string(*c.reported) : "unknown");
    const std::string id = new_row();
    // The callback is called directly, without a child or a monitor. The row is read on the next
    // line, so the update has to be finished when the call returns.
    close_row_on_exit(id, connection_)(c.reported);
    const StoredRow stored = row(id);
    EXPECT_EQ(stored.status, c.status);
    EXPECT_EQ(stored.exit_code, c.reported);
    EXPECT_EQ(stored.error_message, c.error_message);
    EXPECT_TRUE(stored.completed);
  }
}

TEST_F(ProcessExitLogTest, AChildThatEndsByItselfIsReportedWithItsRealOutcome) {
  struct Case {
    const char* name;
    FakeScript behaviour;
    std::string status;
    std::optional<std::int32_t> code;
  };
  // A child killed by a signal is expected as 128 plus the signal number: SIGKILL is 9, so the row
  // holds 137 and the text "Process exited with code: 137".
  const std::vector<Case> cases = {
      {"exits at once", FakeScript(), "success", 0},
      {"exits with 3", FakeScript().out("working").exit_code(3), "failed", 3},
      {"killed by a signal we did not send", FakeScript().kill_self(SIGKILL), "failed", 128 + SIGKILL},
      {"terminated from outside", FakeScript().kill_self(SIGTERM), "failed", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app for each case, so the events checked below come from this child only.
    RecordingApp app;
    auto child = start_teleop(c.behaviour);
    ASSERT_TRUE(child);
    const std::string id = new_row();
    // The child is entered before the monitor starts, so the null entry() after the wait shows
    // that the entry was removed.
    enter(child);
    Done done = process::watch_process(child, app, table_, "arm1", teleop_exit(),
                                       close_row_on_exit(id, connection_), kFast);
    ASSERT_TRUE(done.wait_for(60s));

    expect_teleop_exit(app.events(), c.code);
    EXPECT_EQ(entry(), nullptr);
    const StoredRow stored = row(id);
    EXPECT_EQ(stored.status, c.status);
    EXPECT_EQ(stored.exit_code, c.code);
    // The code is dereferenced only for "failed" cases, so such a case must always carry one.
    EXPECT_EQ(stored.error_message,
              c.status == "failed"
                  ? std::optional<std::string>("Process exited with code: " + std::to_string(*c.code))
                  : std::nullopt);
    EXPECT_TRUE(stored.completed);
  }
}

TEST_F(ProcessExitLogTest, AStoppedChildIsRecordedByItsStopServiceAndTheMonitorEndsAtOnce) {
  const auto pid_file = runtime_.scratch_dir() / "grandchild.pid";
  // Both sleeps last 300 seconds, longer than any single wait below, so neither process is
  // expected to end before the stop.
  auto child = start_teleop(FakeScript().out("up").grandchild(300, pid_file).sleep(300));
  ASSERT_TRUE(child);
  const std::string id = new_row();
  enter(child);
  Done output = process::spawn_output_pipeline(
      child->take_stdout(), app_, child->stop_flag(),
      OutputSinkConfig{"arm1", events::kTeleopLog, std::nullopt, false, false});
  // A monitor that looks only once an hour: it ends here because the stop woke it.
  Done monitor =
      process::watch_process(child, app_, table_, "arm1", teleop_exit(), close_row_on_exit(id, connection_),
                             process::testing::kOnlyAStopEndsIt);
  // Wait for the "up" line to arrive before stopping, since the pipeline shares the stop flag and
  // the text is compared later.
  ASSERT_TRUE(app_.wait_for_events(1, 60s));
  // The pid is written by another process, so poll until the file has content; std::stoi throws on
  // an empty string.
  ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(pid_file).empty(); }, 60s));
  const pid_t grandchild = std::stoi(testing::read_file(pid_file));

  Done recorded = stop(child, id);
  ASSERT_TRUE(monitor.wait_for(60s)) << "the stop did not wake the monitor";
  ASSERT_TRUE(recorded.wait_for(30s));
  ASSERT_TRUE(output.wait_for(30s));

  EXPECT_EQ(app_.texts("teleop-log"), (std::vector<std::string>{"[arm1] up"}));
  EXPECT_EQ(app_.events().size(), 1u);  // no shutdown event
  const StoredRow stored = row(id);
  EXPECT_EQ(stored.status, "success");
  EXPECT_EQ(stored.exit_code, std::nullopt);
  EXPECT_EQ(stored.error_message, std::nullopt);
  EXPECT_TRUE(stored.completed);
  // Polled because a killed process can stay visible for a moment after the signal.
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_exists(grandchild); }));
}

TEST_F(ProcessExitLogTest, WithoutADatabaseTheEventIsSentAndTheEntryRemoved) {
  // The row id is null in both runs and only the connection varies; the same message is expected
  // each time.
  for (const bool has_connection : {false, true}) {
    SCOPED_TRACE(has_connection ? "no row id" : "no connection");
    RecordingApp app;
    auto child = start_teleop(FakeScript().exit_code(0));
    ASSERT_TRUE(child);
    enter(child);
    // Capture of descriptor 2, stderr, begins before the monitor starts, so the report's message
    // can't be missed. The whole text is compared, so any other output there fails the test too.
    StreamCapture err_capture(2);
    Done done = process::watch_process(
        child, app, table_, "arm1", teleop_exit(),
        close_row_on_exit(std::nullopt,
                          has_connection ? std::optional<db::SharedConnection>(connection_) : std::nullopt),
        kFast);
    ASSERT_TRUE(done.wait_for(60s));
    EXPECT_EQ(err_capture.text(), "Failed to update command log: No database connection or command log ID\n");
    expect_teleop_exit(app.events(), 0);
    EXPECT_EQ(entry(), nullptr);
  }
}

TEST_F(ProcessExitLogTest, ACompletionOfAMissingRowIsPrinted) {
  ChildCommand c;
  c.program = "true";
  auto child = Child::spawn(c);
  ASSERT_TRUE(child.ok());
  (void)(*child)->wait();
  StreamCapture err_capture(2);
  // The handle finishes even though no row matches: the failure shows up on stderr, not in the
  // handle.
  ASSERT_TRUE(record_process_exit(**child, connection_, "no-such-row").wait_for(30s));
  EXPECT_EQ(err_capture.text(),
            "Failed to update command log: RecordNotFound Error: Command log not found\n");
}

TEST_F(ProcessExitLogTest, StartAndStopCyclesLeaveNoThreadOrDescriptorBehind) {
  // A failed ASSERT in here returns from the lambda only, so the remaining cycles still run.
  auto cycle = [&] {
    ChildCommand c;
    c.program = "/bin/sh";
    // Writes one line to each stream so both pipelines have work, then exec replaces the shell,
    // leaving sleep as the child itself.
    c.args = {"-c", "echo up; echo warm >&2; exec sleep 300"};
    auto spawned = Child::spawn(c);
    ASSERT_TRUE(spawned.ok());
    auto child = *spawned;
    const std::string id = new_row();
    child->set_record_id(id);
    std::vector<Done> work;
    work.push_back(process::spawn_output_pipeline(
        child->take_stdout(), app_, child->stop_flag(),
        OutputSinkConfig{"arm1", events::kTeleopLog, std::nullopt, false, false}));
    work.push_back(process::spawn_output_pipeline(
        child->take_stderr(), app_, child->stop_flag(),
        OutputSinkConfig{"arm1", events::kTeleopLog, std::nullopt, false, true}));
    enter(child);
    work.push_back(process::watch_process(child, app_, table_, "arm1", teleop_exit(),
                                          close_row_on_exit(id, connection_)));
    work.push_back(stop(child, *child->record_id()));
    // Waits for both pipelines, the monitor and the stop record, so the work of one cycle is done
    // before the next begins.
    for (const auto& w : work) ASSERT_TRUE(w.wait_for(30s));
  };
  const auto threads = testing::thread_count();
  cycle();  // warms up descriptors that stay for the process's life (the database's files)
  const auto fds = testing::open_fd_count();
  // One descriptor left open per cycle would add 100 to the count, far from the exact match
  // required below.
  for (int i = 0; i < 100; ++i) cycle();
  // A detached thread leaves the task list a moment after its work is done, and what it holds
  // (a child's handles) goes with it: the descriptors are counted once every thread is gone.
  EXPECT_TRUE(testing::eventually([&] { return testing::thread_count() == threads; }))
      << testing::thread_count() << " threads, " << threads << " before";
  EXPECT_EQ(testing::open_fd_count(), fds);
  EXPECT_EQ(entry(), nullptr);
}

}  // namespace
}  // namespace quorin::command_log_service
