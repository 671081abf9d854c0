// Remote teleoperation and remote inference through the dispatcher: one lifecycle, two kinds.

#include "modules/control/services/remote_control/remote_process_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "modules/control/services/local_control/teleop_service.hpp"
#include "modules/control/services/teleop_fixture.hpp"
#include "services/process/line_splitter.hpp"

namespace quorin {
namespace {

using teleop_testing::eventually;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Kind {
  std::string name;
  std::string start, stop, log_event, exit_event, script, config, started, terminated, exit_message;
};

const Kind kKinds[] = {
    {"teleop", "start_remote_teleop", "stop_remote_teleop", "teleop-log", "teleop-process-shutdown",
     std::string(test::FakeRuntime::kTeleoperate),
     R"({"nickname":"arm1","remote_ip":"192.0.2.10","left_arm_port":"COM3","right_arm_port":"COM8","keyboard":"keyboard","fps":30})",
     "Local Teleop script started successfully for nickname: arm1", "Teleop process terminated",
     "Teleop process died unexpectedly"},
    {"inference", "start_remote_inference", "stop_remote_inference", "inference-log",
     "inference-process-shutdown", std::string(test::FakeRuntime::kInference),
     R"({"nickname":"arm1","remote_ip":"192.0.2.10","model_path":"models/act","single_task":"Fold it","fps":30,"display_data":true,"display_compressed_images":false})",
     "Inference script started successfully for nickname: arm1", "Inference process terminated",
     "Inference process died unexpectedly"},
};

class RemoteProcessTest : public teleop_testing::TeleopFixture, public ::testing::WithParamInterface<Kind> {
 protected:
  Expected<json::Value> start() { return call(GetParam().start, R"({"config":)" + GetParam().config + "}"); }
  Expected<json::Value> stop() { return call(GetParam().stop, R"({"nickname":"arm1"})"); }
  process::ChildTable& table() {
    return GetParam().name == "teleop" ? static_cast<process::ChildTable&>(*remote_teleop_)
                                       : static_cast<process::ChildTable&>(*inference_);
  }
  // The child's own lines, without the teleoperation start message.
  std::vector<std::string> output() {
    std::vector<std::string> lines;
    for (auto& line : app_.texts(GetParam().log_event))
      if (!line.starts_with("[arm1] Starting remote teleop:")) lines.push_back(line);
    return lines;
  }
  // Waits until the child's end has been told on the log event: the row is closed and the table
  // cleared by the monitor, while the last lines and the end reach the page through the output
  // pipeline, which may still be delivering them.
  bool end_told() {
    const std::string terminated = "[arm1] " + GetParam().terminated + " (code=Some(0), signal=None)";
    return eventually(
        [&] {
          const auto lines = output();
          return std::find(lines.begin(), lines.end(), terminated) != lines.end();
        },
        std::chrono::minutes(2));
  }
  std::filesystem::path teleop_log() { return runtime_.project_root() / "logs" / "teleop.log"; }
};

TEST_P(RemoteProcessTest, OutputInOrderThenTerminationThenShutdown) {
  open_database();
  runtime_.set(
      GetParam().script,
      test::FakeScript().out_raw("  moving\r\n").out("   ").err("careful").out_raw("bad \xff byte\n"));
  EXPECT_EQ(text_of(start()), GetParam().started);
  ASSERT_TRUE(row_closed(0));
  ASSERT_TRUE(table_lacks(table(), "arm1"));
  ASSERT_TRUE(end_told()) << ::testing::PrintToString(output());
  // The two pipes are read side by side: order holds within each pipe, and the end comes last.
  auto lines = output();
  const auto stderr_line = std::find(lines.begin(), lines.end(), "[arm1] careful");
  ASSERT_NE(stderr_line, lines.end());
  lines.erase(stderr_line);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[arm1]   moving", "[arm1] bad \xEF\xBF\xBD byte",
                                      "[arm1] " + GetParam().terminated + " (code=Some(0), signal=None)"}));
  const auto shutdowns = app_.payloads(GetParam().exit_event);
  ASSERT_EQ(shutdowns.size(), 1u);
  EXPECT_EQ(json::to_string(shutdowns[0]),
            R"({"exit_code":0,"message":")" + GetParam().exit_message + R"(","nickname":"arm1"})");
  const auto row = rows().at(0);
  EXPECT_EQ(row.status, "success");
  EXPECT_EQ(row.exit_code, 0);
  EXPECT_THAT(row.command, StartsWith("python " + GetParam().script + " --id=arm1 --remote_ip=192.0.2.10"));

  const auto run = runtime_.runs(GetParam().script).at(0);
  EXPECT_EQ(run.cwd, runtime_.module_dir());
  EXPECT_EQ(run.env.at("DISPLAY"), ":0");
  EXPECT_THAT(run.env.at("PATH"), StartsWith((runtime_.module_dir() / ".venv" / "bin").string() + ":"));

  const std::string log = process::testing::read_file(teleop_log());
  if (GetParam().name == "teleop") {
    EXPECT_THAT(log, HasSubstr("[teleop] Starting remote teleop: nickname=arm1, remote_ip=192.0.2.10, "
                               "left_arm_port=COM3, right_arm_port=COM8, keyboard=keyboard, fps=30\n"));
    EXPECT_THAT(log, HasSubstr(" [teleop]   moving\n"));
    EXPECT_THAT(app_.texts("teleop-log").front(), StartsWith("[arm1] Starting remote teleop: nickname=arm1"));
  } else {
    EXPECT_EQ(log, "");  // inference writes no file
  }
}

// The script ends while a child it started still holds the output pipes: its end is reported
// then, not when the pipes close, and that child ends with it. The exit monitor does not look
// before the end of the test here, so the report is the output handling's alone.
TEST_P(RemoteProcessTest, TheEndIsReportedWhenTheScriptEndsThoughItsChildHoldsThePipes) {
  open_database();
  remote_teleop_->monitor_timing = {std::chrono::hours(1), std::chrono::hours(1)};
  inference_->monitor_timing = {std::chrono::hours(1), std::chrono::hours(1)};
  const auto pid_file = runtime_.scratch_dir() / "grandchild.pid";
  // The grandchild would hold the pipes for far longer than the wait below.
  runtime_.set(GetParam().script, test::FakeScript().out("working").grandchild(600, pid_file));
  ASSERT_EQ(text_of(start()), GetParam().started);
  const std::string terminated = "[arm1] " + GetParam().terminated + " (code=Some(0), signal=None)";
  ASSERT_TRUE(end_told()) << ::testing::PrintToString(output());
  EXPECT_EQ(output(), (std::vector<std::string>{"[arm1] working", terminated}));
  const int grandchild = std::stoi(process::testing::read_file(pid_file));
  EXPECT_TRUE(
      eventually([&] { return !process::testing::process_exists(grandchild); }, std::chrono::minutes(1)));
}

TEST_P(RemoteProcessTest, AnOverlongLineIsCutBetweenCharacters) {
  open_database();
  // The cap falls inside the two bytes of U+00E9: a byte cut would turn both halves into U+FFFD.
  const std::string head(process::kMaxLineBytes - 1, 'x');
  runtime_.set(GetParam().script, test::FakeScript().out(head + "\xC3\xA9t\xC3\xA9"));
  ASSERT_EQ(text_of(start()), GetParam().started);
  ASSERT_TRUE(row_closed(0));
  ASSERT_TRUE(table_lacks(table(), "arm1"));
  ASSERT_TRUE(end_told()) << ::testing::PrintToString(output().size());
  EXPECT_EQ(output(),
            (std::vector<std::string>{"[arm1] " + head, "[arm1] \xC3\xA9t\xC3\xA9",
                                      "[arm1] " + GetParam().terminated + " (code=Some(0), signal=None)"}));
}

TEST_P(RemoteProcessTest, SecondStartStopsTheFirstSilentlyAndStopClosesTheRow) {
  open_database();
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(runtime_.wait_for_runs(GetParam().script, 1));
  const int first = runtime_.runs(GetParam().script).at(0).pid;
  process::testing::StreamCapture out(1);
  EXPECT_EQ(text_of(start()), GetParam().started);
  EXPECT_THAT(out.text(), HasSubstr("Process already exists for nickname: arm1, stopping it first...\n"));
  EXPECT_FALSE(process::testing::process_exists(first));
  ASSERT_TRUE(row_closed(0));
  EXPECT_EQ(rows().at(0).status, "success");
  ASSERT_TRUE(runtime_.wait_for_runs(GetParam().script, 2));
  const int second = runtime_.runs(GetParam().script).at(1).pid;
  EXPECT_TRUE(process::testing::process_exists(second));

  EXPECT_THAT(text_of(stop()), StartsWith(GetParam().name == "teleop"
                                              ? "Teleop script stop command sent for nickname: arm1"
                                              : "Inference script stop command sent for nickname: arm1"));
  EXPECT_FALSE(process::testing::process_exists(second));
  ASSERT_TRUE(row_closed(1));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(app_.payloads(GetParam().exit_event).empty());
  for (const auto& line : output()) EXPECT_THAT(line, Not(HasSubstr("terminated")));
}

// A stop that comes while a line of the child is being sent answers once that line has gone, and
// nothing of the run (a line, its end) comes after the answer: nothing of a stopped run follows
// its stop, nor the next start's answer.
TEST_P(RemoteProcessTest, AStopAnswersOnceALineUnderWayHasGoneAndNothingOfTheRunFollows) {
  open_database();
  const auto gate = runtime_.scratch_dir() / "gate";
  runtime_.set(GetParam().script, test::FakeScript().wait_file(gate).out("first").out("second").sleep(300));
  ASSERT_EQ(text_of(start()), GetParam().started);
  const std::shared_ptr<process::Child> child = child_of(table(), "arm1");
  ASSERT_TRUE(child);
  app_.hold_next(GetParam().log_event, std::chrono::minutes(1));
  std::ofstream(gate) << "go";
  ASSERT_TRUE(app_.wait_until_held());

  auto stopping = std::async(std::launch::async, [&] {
    const auto answer = stop();
    return std::make_pair(text_of(answer), app_.events().size());
  });
  ASSERT_TRUE(child->stop_flag()->wait_for(std::chrono::minutes(1)));
  EXPECT_FALSE(child->stop_flag()->settle(std::chrono::milliseconds(0)))
      << "the line under way was not sent through the stop flag";
  app_.release();
  const auto [answer, told_at_answer] = stopping.get();
  EXPECT_THAT(answer, HasSubstr("stop command sent for nickname: arm1"));
  ASSERT_TRUE(settle());
  const auto events = app_.event_texts();
  EXPECT_EQ(events.size(), told_at_answer) << ::testing::PrintToString(events);
  EXPECT_EQ(output(), (std::vector<std::string>{"[arm1] first"}));
  EXPECT_TRUE(app_.payloads(GetParam().exit_event).empty());
}

// The runs a page that opens reads: the running child of each kind, until it is stopped or ends.
TEST_P(RemoteProcessTest, TheActiveRunsAreTheChildrenThatStillRun) {
  const std::string query =
      GetParam().name == "teleop" ? "get_active_remote_teleops" : "get_active_remote_inferences";
  const std::string other =
      GetParam().name == "teleop" ? "get_active_remote_inferences" : "get_active_remote_teleops";
  const auto active = [&](const std::string& name) { return json::to_string(call(name, "{}").value()); };
  EXPECT_EQ(active(query), "[]");
  open_database();
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(active(query), R"(["arm1"])");
  EXPECT_EQ(active(other), "[]");
  ASSERT_TRUE(text_of(stop()).find("arm1") != std::string::npos);
  EXPECT_EQ(active(query), "[]");

  // A child that has ended is not a run, though nothing has taken it out of the table yet.
  process::ChildCommand command;
  command.program = "/bin/true";
  auto child = process::Child::spawn(command);
  ASSERT_TRUE(child.ok()) << child.error();
  {
    std::lock_guard lock(table().mutex);
    table().children.emplace("arm2", *child);
  }
  ASSERT_TRUE(eventually([&] { return !(*child)->is_running(); }, std::chrono::minutes(1)));
  EXPECT_EQ(active(query), "[]");
  {
    std::lock_guard lock(table().mutex);
    table().children.erase("arm2");
  }
}

TEST_P(RemoteProcessTest, StopOfAnUnknownNickname) {
  const auto answer = stop();
  if (GetParam().name == "teleop") {
    EXPECT_EQ(text_of(answer), "Teleop process not found. Stop command sent for nickname: arm1");
    EXPECT_THAT(process::testing::read_file(teleop_log()),
                HasSubstr(" [teleop] Teleop process not found. Stop command sent for nickname: arm1\n"));
  } else {
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "No inference process found for nickname: arm1");
  }
}

TEST_P(RemoteProcessTest, StartFailures) {
  EXPECT_EQ(text_of(start()), "Database not initialized");
  open_database();
  const auto python = runtime_.python();
  std::filesystem::remove(python);
  EXPECT_EQ(text_of(start()), "Python executable not found at: " + python.string());
  EXPECT_EQ(
      process::testing::read_file(teleop_log()).find("Python executable not found at: ") != std::string::npos,
      GetParam().name == "teleop");
  EXPECT_TRUE(runtime_.runs(GetParam().script).empty());
  EXPECT_TRUE(rows().empty());
}

// The module folder and its interpreter are reached by the guard below the project root: a link
// in the place of the module folder or of its environment, or a FIFO in the interpreter's place,
// is refused by name, and nothing is started through it (the links lead to the real runtime, which
// would run).
TEST_P(RemoteProcessTest, ALinkOrAFifoOnTheWayToTheInterpreterIsRefusedByNameAndNothingStarts) {
  open_database();
  const std::filesystem::path module = runtime_.module_dir();
  const std::filesystem::path aside = runtime_.scratch_dir() / "aside";
  struct Case {
    std::filesystem::path place;
    bool fifo;
    std::string text;
  };
  const std::vector<Case> cases = {
      {module, false,
       "LeRobot directory is not usable: " + module.string() + " is refused: it is a symbolic link"},
      {module / ".venv", false,
       "Python executable is not usable: " + runtime_.python().string() + " is refused: its folder " +
           (module / ".venv").string() + " is a symbolic link"},
      {runtime_.python(), true,
       "Python executable is not usable: " + runtime_.python().string() +
           " is refused: it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place.string());
    std::filesystem::rename(c.place, aside);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(c.place.c_str(), 0644), 0);
    } else {
      std::filesystem::create_symlink(aside, c.place);
    }
    const std::string answer = text_of(start());
    EXPECT_THAT(answer, HasSubstr(c.text));
    std::filesystem::remove(c.place);
    std::filesystem::rename(aside, c.place);
    EXPECT_TRUE(runtime_.runs(GetParam().script).empty());
    EXPECT_TRUE(rows().empty());
  }
}

TEST_P(RemoteProcessTest, StopWithoutDatabaseStillStops) {
  // A child entered as a start would, in an app whose database never opened.
  process::ChildCommand command;
  command.program = runtime_.python().string();
  command.args = {runtime_.script_path(GetParam().script).string()};
  auto child = process::Child::spawn(command);
  ASSERT_TRUE(child.ok()) << child.error();
  {
    std::lock_guard lock(table().mutex);
    table().children.emplace("arm1", *child);
  }
  EXPECT_THAT(text_of(stop()), HasSubstr("stop command sent for nickname: arm1"));
  EXPECT_FALSE((*child)->is_running());
  EXPECT_TRUE(table_lacks(table(), "arm1"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RemoteProcessTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& param_info) {
                           return param_info.param.name;
                         });

}  // namespace
}  // namespace quorin
