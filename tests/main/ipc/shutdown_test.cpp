// The harness's end with supervised children running: the real quorin-ipc executable, fed
// through a pipe, with the stand-in runtime's teleoperation, inference and robot-host scripts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/value.hpp"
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

json::Value inference_args(std::string_view nickname) {
  auto parsed = json::parse(
      R"({"config":{"nickname":")" + std::string(nickname) +
      R"(","remote_ip":"192.0.2.1","model_path":"m","single_task":"t","fps":30,"display_data":false,)"
      R"("display_compressed_images":false}})");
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
    started(harness.call("start_remote_inference", inference_args("arm1")));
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
  // The robot host and the teleoperation child end with the program.
  EXPECT_TRUE(eventually([&] { return !process_exists(host); }, 60s));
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

// The runs of one robot that a killed program leaves, each child silent (it prints nothing, so
// no write of its own could end it) and with a grandchild in its group: every child and
// grandchild is gone once the program is gone, the next start lists each run as ended with the
// program, and a new start of each kind runs one process for the robot.
TEST(HarnessStart, AKilledProgramTakesItsRunsAlongAndTheNextStartListsThemAsEnded) {
  struct Kind {
    std::string_view name;
    std::string_view script;
    std::string start;
    json::Value args;
    std::string row;  // a text of the run's command
  };
  const std::string nickname = "arm1";
  const std::vector<Kind> kinds = {
      {"remote teleoperation", FakeRuntime::kTeleoperate, "start_remote_teleop", teleop_args(nickname),
       teleop_of(nickname)},
      {"remote inference", FakeRuntime::kInference, "start_remote_inference", inference_args(nickname),
       inference_of(nickname)},
      {"local teleoperation", kLocalTeleop, "start_teleop",
       json::Value(json::Object{{"config", json::Value(json::Object{{"nickname", json::Value(nickname)},
                                                                    {"robot_port", json::Value("p")},
                                                                    {"teleop_port", json::Value("q")}})}}),
       "--robot.id=\"" + nickname + "\""},
  };
  FakeRuntime runtime;
  runtime.add_script(kLocalTeleop);
  std::vector<fs::path> asleep;  // each child's mark that it has begun its silent sleep
  std::vector<fs::path> grandchild_files;
  for (const Kind& kind : kinds) {
    asleep.push_back(runtime.scratch_dir() / (std::string(kind.name) + ".asleep"));
    grandchild_files.push_back(runtime.scratch_dir() / (std::string(kind.name) + ".grandchild"));
    runtime.set(kind.script,
                FakeScript().grandchild(300, grandchild_files.back()).touch(asleep.back()).sleep(300));
  }
  const auto started = [](const std::string& answer) {
    return answer.find("started successfully") != std::string::npos;
  };
  // The processes of the kind's script that still run.
  const auto live = [&](const Kind& kind) {
    std::vector<int> pids;
    for (const test::FakeRun& run : runtime.runs(kind.script)) {
      if (process_exists(run.pid)) pids.push_back(run.pid);
    }
    return pids;
  };

  std::vector<std::pair<pid_t, pid_t>> children;  // each kind's child and grandchild
  {
    test::IpcSession harness(in_runtime(runtime));
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const std::string answer = harness.call(kinds[i].start, kinds[i].args);
      EXPECT_TRUE(started(answer)) << kinds[i].name << ": " << answer;
      ASSERT_TRUE(eventually([&] { return fs::exists(asleep[i]); }, 60s)) << kinds[i].name;
      children.emplace_back(runtime.runs(kinds[i].script).at(0).pid,
                            std::stoi(read_file(grandchild_files[i])));
    }
    harness.kill();
  }
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_TRUE(eventually([&] { return !process_exists(children[i].first); }, 60s))
        << kinds[i].name << ": the child outlived its program";
    EXPECT_TRUE(eventually([&] { return !process_exists(children[i].second); }, 60s))
        << kinds[i].name << ": the grandchild outlived the program";
  }

  test::IpcSession harness(in_runtime(runtime));
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const json::Value row = last_run(harness, kind.row);
    EXPECT_EQ(outcome(row), (RunOutcome{"failed", std::string(kEndedUnwatched)}));
    ASSERT_FALSE(row.is_null());
    EXPECT_TRUE(row.find("exit_code")->is_null());

    const std::string answer = harness.call(kind.start, kind.args);
    EXPECT_TRUE(started(answer)) << answer;
    ASSERT_TRUE(runtime.wait_for_runs(kind.script, 2, 60s));
    const std::vector<int> running = live(kind);
    ASSERT_EQ(running.size(), 1u) << "one process runs for the robot";
    EXPECT_EQ(running.at(0), runtime.runs(kind.script).at(1).pid);
    EXPECT_EQ(outcome(last_run(harness, kind.row)), (RunOutcome{"running", std::nullopt}));
  }
  EXPECT_EQ(harness.finish(), 0);
  for (const Kind& kind : kinds) EXPECT_TRUE(live(kind).empty()) << kind.name;
}

}  // namespace
}  // namespace quorin
