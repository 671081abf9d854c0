#include "services/process/exit_monitor.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/entities/command_log.hpp"
#include "modules/log/services/command_log_recording.hpp"
#include "services/directory/python_env.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/process/output_pipeline.hpp"
#include "services/process/process_test_support.hpp"
#include "support/fake_runtime.hpp"

namespace quorin::process {
namespace {

using namespace std::chrono_literals;
using quorin::test::FakeRuntime;
using quorin::test::FakeScript;
using testing::RecordingApp;
using testing::StreamCapture;

constexpr MonitorTiming kFast{20ms, 20ms};
constexpr std::string_view kExitEvent = "teleop-process-shutdown";

json::Value teleop_payload() {
  return json::Object{
      {"nickname", "arm1"}, {"exit_code", nullptr}, {"message", "Teleop process died unexpectedly"}};
}

struct StoredRow {
  std::string status;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error_message;
  bool completed = false;
};

// A real runtime script as local teleoperation starts it, a real database and a process table.
class ExitMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory::set_runtime_root(runtime_.project_root());
    auto manager = db::DatabaseManager::open_at(dir_.path() / "quorin-studio.db");
    ASSERT_TRUE(manager.ok()) << manager.error();
    connection_ = manager->connection();
  }

  std::shared_ptr<Child> start_teleop(const FakeScript& behaviour) {
    runtime_.set(FakeRuntime::kTeleoperate, behaviour);
    ChildCommand command;
    command.program = runtime_.python().string();
    command.args = {std::string(FakeRuntime::kTeleoperate), "--id=arm1"};
    command.working_dir = runtime_.module_dir();
    directory::EnvMap env;
    EXPECT_TRUE(directory::build_python_env(env).ok());
    command.env = std::map<std::string, std::string, std::less<>>(env.begin(), env.end());
    auto child = Child::spawn(command);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
    return child.ok() ? *child : nullptr;
  }

  std::string new_row() {
    auto row = command_log_service::create_robot_command_log(
        *connection_,
        {"python " + std::string(FakeRuntime::kTeleoperate) + " --id=arm1", "kestrova", "arm1"});
    EXPECT_TRUE(row.ok()) << (row.ok() ? "" : row.error());
    return row.ok() ? row->id : std::string();
  }

  StoredRow row(const std::string& id) {
    auto found = connection_->query_one(
        "SELECT status, exit_code, error_message, completed_at FROM command_log WHERE id = ?", {id});
    EXPECT_TRUE(found.ok() && found->has_value());
    StoredRow out;
    if (!found.ok() || !found->has_value()) return out;
    const db::Row& r = **found;
    out.status = *r.get<std::string>("status");
    out.exit_code = *r.get<std::optional<std::int32_t>>("exit_code");
    out.error_message = *r.get<std::optional<std::string>>("error_message");
    out.completed = r.get<std::optional<std::string>>("completed_at")->has_value();
    return out;
  }

  void enter(const std::shared_ptr<Child>& child) {
    std::lock_guard lock(table_->mutex);
    table_->children["arm1"] = child;
  }
  std::shared_ptr<Child> entry() {
    std::lock_guard lock(table_->mutex);
    auto it = table_->children.find("arm1");
    return it == table_->children.end() ? nullptr : it->second;
  }

  // What a stop service does: remove the entry, set the flag, complete the row, end the tree.
  Done stop(const std::shared_ptr<Child>& child, const std::string& row_id) {
    {
      std::lock_guard lock(table_->mutex);
      table_->children.erase("arm1");
    }
    child->stop_flag()->request();
    Done recorded = record_process_exit(*child, connection_, row_id);
    (void)child->kill_tree();
    return recorded;
  }

  testing::TempDir dir_;
  FakeRuntime runtime_;
  DbConnection connection_;
  RecordingApp app_;
  std::shared_ptr<ChildTable> table_ = std::make_shared<ChildTable>();
};

TEST(ExitRecord, FollowsTheExitStatus) {
  EXPECT_EQ(exit_record_for(std::nullopt), (ExitRecord{"success", std::nullopt, std::nullopt}));
  EXPECT_EQ(exit_record_for(0), (ExitRecord{"success", 0, std::nullopt}));
  EXPECT_EQ(exit_record_for(1), (ExitRecord{"failed", 1, "Process exited with code: 1"}));
  EXPECT_EQ(exit_record_for(-5), (ExitRecord{"failed", -5, "Process exited with code: -5"}));
}

TEST_F(ExitMonitorTest, AChildThatEndsByItselfIsReportedWithItsRealOutcome) {
  struct Case {
    const char* name;
    FakeScript behaviour;
    std::string status;
    std::optional<std::int32_t> code;
  };
  const std::vector<Case> cases = {
      {"exits at once", FakeScript(), "success", 0},
      {"exits with 3", FakeScript().out("working").exit_code(3), "failed", 3},
      {"killed by a signal we did not send", FakeScript().kill_self(SIGKILL), "failed", 128 + SIGKILL},
      {"terminated from outside", FakeScript().kill_self(SIGTERM), "failed", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingApp app;
    auto child = start_teleop(c.behaviour);
    ASSERT_TRUE(child);
    const std::string id = new_row();
    enter(child);
    Done done = watch_process(child, app, table_, "arm1", std::string(kExitEvent), teleop_payload(), id,
                              connection_, kFast);
    ASSERT_TRUE(done.wait_for(60s));

    const auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, kExitEvent);
    EXPECT_EQ(json::to_string(events[0].payload),
              "{\"exit_code\":" + (c.code ? std::to_string(*c.code) : "null") +
                  ",\"message\":\"Teleop process died unexpectedly\",\"nickname\":\"arm1\"}");
    EXPECT_EQ(entry(), nullptr);
    const StoredRow stored = row(id);
    EXPECT_EQ(stored.status, c.status);
    EXPECT_EQ(stored.exit_code, c.code);
    EXPECT_EQ(stored.error_message,
              c.status == "failed"
                  ? std::optional<std::string>("Process exited with code: " + std::to_string(*c.code))
                  : std::nullopt);
    EXPECT_TRUE(stored.completed);
  }
}

TEST_F(ExitMonitorTest, AStoppedChildIsRecordedByItsStopServiceAndTheMonitorEndsAtOnce) {
  const auto pid_file = runtime_.scratch_dir() / "grandchild.pid";
  auto child = start_teleop(FakeScript().out("up").grandchild(300, pid_file).sleep(300));
  ASSERT_TRUE(child);
  const std::string id = new_row();
  enter(child);
  Done output = spawn_output_pipeline(child->take_stdout(), app_, child->stop_flag(),
                                      OutputSinkConfig{"arm1", "teleop-log", std::nullopt, false, false});
  // The real delays: the monitor must still end as soon as the stop comes.
  Done monitor =
      watch_process(child, app_, table_, "arm1", std::string(kExitEvent), teleop_payload(), id, connection_);
  ASSERT_TRUE(app_.wait_for_events(1, 60s));
  ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(pid_file).empty(); }, 60s));
  const pid_t grandchild = std::stoi(testing::read_file(pid_file));

  const auto began = std::chrono::steady_clock::now();
  Done recorded = stop(child, id);
  ASSERT_TRUE(monitor.wait_for(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_TRUE(recorded.wait_for(30s));
  ASSERT_TRUE(output.wait_for(30s));

  EXPECT_EQ(app_.texts("teleop-log"), (std::vector<std::string>{"[arm1] up"}));
  EXPECT_EQ(app_.events().size(), 1u);  // no shutdown event
  const StoredRow stored = row(id);
  EXPECT_EQ(stored.status, "success");
  EXPECT_EQ(stored.exit_code, std::nullopt);
  EXPECT_EQ(stored.error_message, std::nullopt);
  EXPECT_TRUE(stored.completed);
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_exists(grandchild); }));
}

TEST_F(ExitMonitorTest, ANewerChildUnderTheSameNicknameKeepsItsEntry) {
  auto old_child = start_teleop(FakeScript().exit_code(0));
  ASSERT_TRUE(old_child);
  ASSERT_TRUE(old_child->wait_for(60s).has_value());
  ChildCommand sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"300"};
  auto newer = Child::spawn(sleeper);
  ASSERT_TRUE(newer.ok());
  enter(*newer);  // the nickname now names the newer child

  Done done = watch_process(old_child, app_, table_, "arm1", std::string(kExitEvent), teleop_payload(),
                            new_row(), connection_, kFast);
  ASSERT_TRUE(done.wait_for(30s));
  EXPECT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(entry(), *newer);
  EXPECT_TRUE((*newer)->is_running());
  (void)(*newer)->kill_tree();
}

TEST_F(ExitMonitorTest, WithoutADatabaseTheEventIsSentAndTheEntryRemoved) {
  for (const bool has_connection : {false, true}) {
    SCOPED_TRACE(has_connection ? "no row id" : "no connection");
    RecordingApp app;
    auto child = start_teleop(FakeScript().exit_code(0));
    ASSERT_TRUE(child);
    enter(child);
    StreamCapture err_capture(2);
    Done done = watch_process(
        child, app, table_, "arm1", std::string(kExitEvent), json::Value("plain text"), std::nullopt,
        has_connection ? std::optional<DbConnection>(connection_) : std::nullopt, kFast);
    ASSERT_TRUE(done.wait_for(60s));
    EXPECT_EQ(err_capture.text(), "Failed to update command log: No database connection or command log ID\n");
    const auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, json::Value("plain text"));  // not an object: sent unchanged
    EXPECT_EQ(entry(), nullptr);
  }
}

TEST_F(ExitMonitorTest, ACompletionOfAMissingRowIsPrinted) {
  ChildCommand c;
  c.program = "true";
  auto child = Child::spawn(c);
  ASSERT_TRUE(child.ok());
  (void)(*child)->wait();
  StreamCapture err_capture(2);
  ASSERT_TRUE(record_process_exit(**child, connection_, "no-such-row").wait_for(30s));
  EXPECT_EQ(err_capture.text(),
            "Failed to update command log: RecordNotFound Error: Command log not found\n");
}

TEST_F(ExitMonitorTest, StartAndStopCyclesLeaveNoThreadOrDescriptorBehind) {
  auto cycle = [&] {
    ChildCommand c;
    c.program = "/bin/sh";
    c.args = {"-c", "echo up; echo warm >&2; exec sleep 300"};
    auto spawned = Child::spawn(c);
    ASSERT_TRUE(spawned.ok());
    auto child = *spawned;
    const std::string id = new_row();
    child->set_command_log_id(id);
    std::vector<Done> work;
    work.push_back(spawn_output_pipeline(child->take_stdout(), app_, child->stop_flag(),
                                         OutputSinkConfig{"arm1", "teleop-log", std::nullopt, false, false}));
    work.push_back(spawn_output_pipeline(child->take_stderr(), app_, child->stop_flag(),
                                         OutputSinkConfig{"arm1", "teleop-log", std::nullopt, false, true}));
    enter(child);
    work.push_back(watch_process(child, app_, table_, "arm1", std::string(kExitEvent), teleop_payload(), id,
                                 connection_));
    work.push_back(stop(child, *child->command_log_id()));
    for (const auto& w : work) ASSERT_TRUE(w.wait_for(30s));
  };
  const auto threads = testing::thread_count();
  cycle();  // warms up descriptors that stay for the process's life (the database's files)
  const auto fds = testing::open_fd_count();
  for (int i = 0; i < 100; ++i) cycle();
  EXPECT_EQ(testing::open_fd_count(), fds);
  // A detached thread leaves the task list a moment after its work is done.
  EXPECT_TRUE(testing::eventually([&] { return testing::thread_count() == threads; }))
      << testing::thread_count() << " threads, " << threads << " before";
  EXPECT_EQ(entry(), nullptr);
}

}  // namespace
}  // namespace quorin::process
