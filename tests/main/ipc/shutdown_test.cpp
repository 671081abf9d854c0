// The harness's end with supervised children running: the real quorin-ipc executable, fed
// through a pipe, with the stand-in runtime's teleoperation, inference and robot-host scripts.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/value.hpp"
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

namespace quorin {
namespace {

constexpr std::string_view kEndedUnwatched =
    "Process ended while the program was not running; its exit status is unknown";

// The robot's newest command-log row whose command holds the text, as a page asks for it:
// the listing filtered by that text, newest start first.
json::Value last_run(test::IpcSession& harness, const std::string& text) {
  const std::string answer = harness.call(
      "get_command_logs_paginated",
      json::Value(json::Object{{"filters", json::Value(json::Object{{"command", json::Value(text)}})},
                               {"pagination", json::Value(json::Object{{"page", json::Value(1)},
                                                                       {"page_size", json::Value(20)}})}}));
  auto parsed = json::parse(answer);
  EXPECT_TRUE(parsed.ok()) << answer;
  if (!parsed.ok() || parsed->find("ok") == nullptr) {
    ADD_FAILURE() << answer;
    return json::Value();
  }
  const json::Array& data = parsed->find("ok")->find("data")->as_array();
  for (const json::Value& row : data) {
    if (row.find("command")->as_string().find(text) != std::string::npos) return row;
  }
  return json::Value();
}

struct RunOutcome {
  std::string status;
  std::optional<std::string> error_message;
  friend bool operator==(const RunOutcome&, const RunOutcome&) = default;
};

RunOutcome outcome(const json::Value& row) {
  if (row.is_null()) return {"none", std::nullopt};
  const json::Value* error = row.find("error_message");
  return {row.find("status")->as_string(),
          error->is_null() ? std::nullopt : std::optional<std::string>(error->as_string())};
}

std::string teleop_of(std::string_view nickname) {
  return "teleoperate.py --id=" + std::string(nickname) + " --remote_ip=";
}
std::string inference_of(std::string_view nickname) {
  return "inference.py --id=" + std::string(nickname) + " --remote_ip=";
}
constexpr std::string_view kHostRun = "Starting kiosk host: ";

json::Value nickname_arg(std::string_view nickname) {
  return json::Value(json::Object{{"nickname", json::Value(std::string(nickname))}});
}

json::Value teleop_args(std::string_view nickname) {
  auto parsed = json::parse(R"({"config":{"nickname":")" + std::string(nickname) +
                            R"(","remote_ip":"192.0.2.1","left_arm_port":"a","right_arm_port":"b",)"
                            R"("keyboard":"k","fps":30}})");
  return parsed.ok() ? *parsed : json::Value();
}

// A program killed mid-run: at its next start the robot's last run of that kind reads as ended
// with the program, with its start time, in the listing the pages ask; the robot's other kinds
// and other robots keep their own last runs, and later starts leave the row as it is until a
// new run of the kind starts.
TEST(HarnessStart, ListsARunThatEndedWithAKilledProgramAsItsRobotsLastRunOfThatKind) {
  FakeRuntime runtime;
  for (const auto script : {FakeRuntime::kTeleoperate, FakeRuntime::kInference, FakeRuntime::kHost})
    runtime.set(script, FakeScript().out("up").sleep(300));
  const auto started = [](const std::string& answer) {
    EXPECT_NE(answer.find("started successfully"), std::string::npos) << answer;
  };
  pid_t orphan = 0;
  pid_t host = 0;
  {
    test::IpcSession harness(in_runtime(runtime));
    // Runs that end as the program watches: arm1's teleoperation and inference, arm2's teleoperation.
    started(harness.call("start_remote_teleop", teleop_args("arm1")));
    ASSERT_TRUE(runtime.wait_for_runs(FakeRuntime::kTeleoperate, 1, 60s));
    EXPECT_NE(harness.call("stop_remote_teleop", nickname_arg("arm1")).find("stop command sent"),
              std::string::npos);
    started(harness.call(
        "start_remote_inference",
        std::string(
            R"({"config":{"nickname":"arm1","remote_ip":"192.0.2.1","model_path":"m","single_task":"t",)"
            R"("fps":30,"display_data":false,"display_compressed_images":false}})")));
    ASSERT_TRUE(runtime.wait_for_runs(FakeRuntime::kInference, 1, 60s));
    EXPECT_NE(harness.call("stop_remote_inference", nickname_arg("arm1")).find("stop command sent"),
              std::string::npos);
    started(harness.call("start_remote_teleop", teleop_args("arm2")));
    ASSERT_TRUE(runtime.wait_for_runs(FakeRuntime::kTeleoperate, 2, 60s));
    (void)harness.call("stop_remote_teleop", nickname_arg("arm2"));
    ASSERT_TRUE(eventually(
        [&] {
          return statuses() == std::vector<std::string>{"success", "success", "success"};
        },
        60s));

    // The runs the kill ends: arm1's second teleoperation and the robot host.
    started(harness.call("start_remote_teleop", teleop_args("arm1")));
    ASSERT_TRUE(runtime.wait_for_runs(FakeRuntime::kTeleoperate, 3, 60s));
    orphan = runtime.runs(FakeRuntime::kTeleoperate).at(2).pid;
    EXPECT_EQ(harness.call("start_kiosk_host", nickname_arg("arm4")),
              R"({"ok":"Robot starting for nickname: arm4"})");
    ASSERT_TRUE(runtime.wait_for_runs(FakeRuntime::kHost, 1, 60s));
    host = runtime.runs(FakeRuntime::kHost).at(0).pid;
    harness.kill();
  }
  // The robot host ends with the program; the teleoperation child, in a group of its own, is
  // ended here as a child ends that loses its program (its output has no reader any more).
  EXPECT_TRUE(eventually([&] { return !process_exists(host); }, 60s));
  ASSERT_EQ(::kill(-orphan, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !process_exists(orphan); }, 60s));

  const RunOutcome ended{"failed", std::string(kEndedUnwatched)};
  const RunOutcome stopped{"success", std::nullopt};
  std::string ended_started_at;
  for (int restart = 1; restart <= 2; ++restart) {
    test::IpcSession harness(in_runtime(runtime));
    const json::Value teleop = last_run(harness, teleop_of("arm1"));
    EXPECT_EQ(outcome(teleop), ended) << "restart " << restart;
    ASSERT_FALSE(teleop.is_null());
    EXPECT_TRUE(teleop.find("exit_code")->is_null());
    const std::string at = teleop.find("started_at")->as_string();
    if (restart == 1) ended_started_at = at;
    EXPECT_EQ(at, ended_started_at) << "a later start leaves the row as it is";
    EXPECT_EQ(outcome(last_run(harness, std::string(kHostRun))), ended) << "restart " << restart;
    EXPECT_EQ(outcome(last_run(harness, inference_of("arm1"))), stopped);
    EXPECT_EQ(outcome(last_run(harness, teleop_of("arm2"))), stopped);
    EXPECT_EQ(outcome(last_run(harness, teleop_of("arm3"))), (RunOutcome{"none", std::nullopt}));
    if (restart == 2) {
      started(harness.call("start_remote_teleop", teleop_args("arm1")));
      EXPECT_EQ(outcome(last_run(harness, teleop_of("arm1"))), (RunOutcome{"running", std::nullopt}));
      (void)harness.call("stop_remote_teleop", nickname_arg("arm1"));
    }
    EXPECT_EQ(harness.finish(), 0);
  }
}

}  // namespace
}  // namespace quorin
