// The harness's end with supervised children running: the real quorin-ipc executable, fed
// through a pipe, with the stand-in runtime's teleoperation, inference and robot-host scripts.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "migration/src/migrator.hpp"
#include "services/process/process_test_support.hpp"
#include "support/command_log_statuses.hpp"
#include "support/fake_runtime.hpp"
#include "support/quorin_ipc.hpp"

namespace quorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process::testing::eventually;
using process::testing::process_exists;
using process::testing::read_file;
using test::FakeRuntime;
using test::FakeScript;

constexpr std::string_view kLocalTeleop = "src/lerobot/scripts/lerobot_teleoperate.py";

fs::path database_file() {
  return fs::path(std::getenv("XDG_DATA_HOME")) / "QuorinStudio" / "quorin-studio.db";
}

// quorin-ipc in the stand-in runtime.
test::IpcStart in_runtime(const FakeRuntime& runtime) {
  test::IpcStart start;
  start.env = test::environment_with({{"KESTROVA_PROJECT_ROOT", runtime.project_root().string()}});
  return start;
}

struct StoredRow {
  std::string status;
  std::optional<std::string> error_message;
  friend bool operator==(const StoredRow&, const StoredRow&) = default;
};

std::vector<StoredRow> rows() {
  std::vector<StoredRow> out;
  auto manager = migration::open_database_at(database_file());
  EXPECT_TRUE(manager.ok()) << (manager.ok() ? "" : manager.error());
  if (!manager.ok()) return out;
  auto found =
      manager->connection()->query("SELECT status, error_message FROM command_log ORDER BY started_at");
  EXPECT_TRUE(found.ok());
  if (!found.ok()) return out;
  for (const auto& row : *found) {
    out.push_back({row.get<std::string>("status").value(),
                   row.get<std::optional<std::string>>("error_message").value()});
  }
  return out;
}

std::vector<std::string> statuses() { return test::command_log_statuses(database_file()); }

TEST(HarnessEnd, ClosingTheInputEndsEveryChildWithItsGroupAndClosesItsRow) {
  FakeRuntime runtime;
  runtime.add_script(kLocalTeleop);
  const std::vector<std::string_view> scripts = {kLocalTeleop, FakeRuntime::kTeleoperate,
                                                 FakeRuntime::kInference, FakeRuntime::kHost};
  std::vector<fs::path> pid_files;
  for (const auto script : scripts) {
    pid_files.push_back(runtime.scratch_dir() / (std::to_string(pid_files.size()) + ".pid"));
    runtime.set(script, FakeScript().grandchild(300, pid_files.back()).out("up").sleep(300));
  }

  test::IpcSession harness(in_runtime(runtime));
  harness.send(
      R"({"cmd":"start_teleop","args":{"config":{"nickname":"arm1","robot_port":"p","teleop_port":"q"}}})");
  {
    const std::string a = harness.answer();
    EXPECT_NE(a.find("started successfully"), std::string::npos) << a;
  }
  harness.send(R"({"cmd":"start_remote_teleop","args":{"config":{"nickname":"arm2","remote_ip":"192.0.2.1",)"
               R"("left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":30}}})");
  {
    const std::string a = harness.answer();
    EXPECT_NE(a.find("started successfully"), std::string::npos) << a;
  }
  harness.send(
      R"({"cmd":"start_remote_inference","args":{"config":{"nickname":"arm3","remote_ip":"192.0.2.1",)"
      R"("model_path":"m","single_task":"t","fps":30,"display_data":false,"display_compressed_images":false}}})");
  {
    const std::string a = harness.answer();
    EXPECT_NE(a.find("started successfully"), std::string::npos) << a;
  }
  harness.send(R"({"cmd":"start_kiosk_host","args":{"nickname":"arm4"}})");
  EXPECT_EQ(harness.answer(), R"({"ok":"Robot starting for nickname: arm4"})");

  std::vector<pid_t> processes;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    ASSERT_TRUE(runtime.wait_for_runs(scripts[i], 1, 60s)) << scripts[i];
    processes.push_back(runtime.runs(scripts[i]).at(0).pid);
    ASSERT_TRUE(eventually([&] { return !read_file(pid_files[i]).empty(); }, 60s)) << scripts[i];
    processes.push_back(std::stoi(read_file(pid_files[i])));
  }
  EXPECT_EQ(statuses(), (std::vector<std::string>{"running", "running", "running", "running"}));

  EXPECT_EQ(harness.finish(), 0);
  // Gone by the time the program has ended, and every row closed as a stop closes it.
  for (const pid_t pid : processes) EXPECT_FALSE(process_exists(pid)) << pid;
  EXPECT_EQ(statuses(), (std::vector<std::string>{"success", "success", "success", "success"}));
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

// The command stream is the harness's standard input: a script that reads its own standard
// input finds it empty (and goes on at once), and the command after it is answered.
TEST(HarnessEnd, ChildrenDoNotReadTheCommandStream) {
  struct Case {
    std::string_view script;
    std::string_view command;
    std::string_view answer;
    bool runs_on;  // the script keeps running after it has read its input
  } const cases[] = {
      {FakeRuntime::kAutoConfig,
       R"({"cmd":"detect_config","args":{"config":{"nickname":"arm1","robot_type":"kestrova"}}})",
       R"({"ok":{}})", false},
      {FakeRuntime::kHost, R"({"cmd":"start_kiosk_host","args":{"nickname":"kestrova"}})",
       R"({"ok":"Robot starting for nickname: kestrova"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    FakeRuntime runtime;
    const fs::path read = runtime.scratch_dir() / "read";
    FakeScript script = FakeScript().echo_stdin(1).touch(read);
    runtime.set(c.script, c.runs_on ? script.sleep(300) : script.json("{}"));
    test::IpcSession harness(in_runtime(runtime));
    harness.send(c.command);
    harness.send(R"({"cmd":"get_app_mode"})");
    EXPECT_EQ(harness.answer(), c.answer);
    EXPECT_EQ(harness.answer(), R"({"ok":false})");
    EXPECT_TRUE(eventually([&] { return fs::exists(read); }, 30s)) << "the script still waits for input";
    EXPECT_EQ(harness.finish(), 0);
  }
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

// A harness that was killed leaves its child running and its row "running". The next start
// leaves the row alone while the child still runs, and closes it once the child has ended.
TEST(HarnessStart, ClosesTheRowOfAChildThatEndedWhileNoProgramRan) {
  FakeRuntime runtime;
  runtime.set(FakeRuntime::kTeleoperate, FakeScript().out("up").sleep(300));
  pid_t orphan = 0;
  {
    test::IpcSession harness(in_runtime(runtime));
    harness.send(
        R"({"cmd":"start_remote_teleop","args":{"config":{"nickname":"arm2","remote_ip":"192.0.2.1",)"
        R"("left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":30}}})");
    const std::string a = harness.answer();
    EXPECT_NE(a.find("started successfully"), std::string::npos) << a;
    ASSERT_TRUE(runtime.wait_for_runs(FakeRuntime::kTeleoperate, 1, 60s));
    orphan = runtime.runs(FakeRuntime::kTeleoperate).at(0).pid;
    harness.kill();
  }
  ASSERT_TRUE(process_exists(orphan));
  const std::vector<StoredRow> running{{"running", std::nullopt}};
  EXPECT_EQ(rows(), running);

  {
    test::IpcSession harness(in_runtime(runtime));
    harness.send(R"({"cmd":"get_app_mode"})");
    EXPECT_EQ(harness.answer(), R"({"ok":false})");
    EXPECT_EQ(harness.finish(), 0);
  }
  EXPECT_EQ(rows(), running) << "the child still runs";

  ASSERT_EQ(::kill(-orphan, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !process_exists(orphan); }, 60s));
  {
    test::IpcSession harness(in_runtime(runtime));
    harness.send(R"({"cmd":"get_app_mode"})");
    EXPECT_EQ(harness.answer(), R"({"ok":false})");
    EXPECT_EQ(harness.finish(), 0);
  }
  EXPECT_EQ(rows(),
            (std::vector<StoredRow>{
                {"failed", "Process ended while the program was not running; its exit status is unknown"}}));
}

}  // namespace
}  // namespace quorin
