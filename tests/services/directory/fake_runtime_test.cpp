// The stand-in runtime that the process, teleoperation, calibration and battery tests start:
// it must do what a test chose, byte for byte, or those tests prove nothing.

#include "support/fake_runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "services/process/child.hpp"
#include "services/process/child_output.hpp"
#include "services/process/process_test_support.hpp"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

// The time runs from just before the spawn until after the wait, so it includes how long the
// output pipes stayed open. A failed spawn leaves every member at its default.
struct Outcome {
  std::string out;
  std::string err;
  process::ExitStatus status;
  double seconds = 0;
};

// Runs the script with the runtime's interpreter in the module folder and collects everything.
Outcome run(const FakeRuntime& rt, std::string_view script, std::vector<std::string> args = {}) {
  process::ChildCommand command;
  command.program = rt.python().string();
  // The script path comes first and each extra argument follows as its own entry. No shell splits
  // them, so "two words" reaches the script as one argument.
  command.args = {rt.script_path(script).string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.working_dir = rt.module_dir();
  const auto start = std::chrono::steady_clock::now();
  auto child = process::Child::spawn(command);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  Outcome o;
  if (!child.ok()) return o;
  // Both pipes are read to their end before the wait. A script writing 100000 bytes would fill a
  // pipe and block, and a parent already waiting for its exit would then wait forever.
  auto collected = process::collect_output((*child)->take_stdout(), (*child)->take_stderr());
  o.out = std::move(collected.out);
  o.err = std::move(collected.err);
  o.status = (*child)->wait();
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return o;
}

TEST(FakeRuntime, PlaysTheChosenStepsExactly) {
  FakeRuntime rt;
  // The steps differ in how they end a line: out and err add a line end, out_raw adds none, and
  // json turns the line breaks inside its text into spaces. So the JSON follows "no line end" on
  // the same line, as "{ "a": 1 }" plus a line end.
  rt.set(FakeRuntime::kAutoCalibrate, FakeScript()
                                          .out("first")
                                          .err("problem: motor 3")
                                          .out_raw("caf\xE9 no line end")
                                          .err_long(100000)
                                          .json("{\n\"a\": 1\n}")
                                          .exit_code(4));
  const Outcome o = run(rt, FakeRuntime::kAutoCalibrate, {"--robot.type=so101", "two words"});
  EXPECT_EQ(o.out, "first\ncaf\xE9 no line end{ \"a\": 1 }\n");
  EXPECT_EQ(o.err, "problem: motor 3\n" + std::string(100000, 'x') + "\n");
  EXPECT_EQ(o.status.code, 4);

  const auto runs = rt.runs(FakeRuntime::kAutoCalibrate);
  ASSERT_EQ(runs.size(), 1u);
  // The record holds just what follows the script path, with neither the interpreter nor the
  // script itself.
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"--robot.type=so101", "two words"}));
  EXPECT_EQ(runs[0].cwd, rt.module_dir());
  EXPECT_EQ(runs[0].env.at("HOME"), std::getenv("HOME"));
}

TEST(FakeRuntime, DefaultsAnswerLikeTheRealScripts) {
  FakeRuntime rt;
  // No steps were set for these scripts, so the built-in answers are played.
  EXPECT_EQ(run(rt, FakeRuntime::kBattery).out, "{\"voltage\":12.3,\"percent\":87,\"charging\":false}\n");
  EXPECT_EQ(run(rt, FakeRuntime::kSetWifi, {"--ssid", "home"}).out,
            "{\"status\":\"SUCCESS\",\"ip_address\":\"192.0.2.10\"}\n");
  EXPECT_EQ(rt.runs(FakeRuntime::kSetWifi).at(0).args, (std::vector<std::string>{"--ssid", "home"}));
}

TEST(FakeRuntime, EndsBySignalOrByInterruptAsChosen) {
  FakeRuntime rt;
  rt.set(FakeRuntime::kAutoConfig, FakeScript().kill_self(SIGKILL));
  const Outcome killed = run(rt, FakeRuntime::kAutoConfig);
  // An exit code and a signal exclude each other: a process ended by a signal has an empty code,
  // not a number derived from the signal.
  EXPECT_EQ(killed.status.code, std::nullopt);
  EXPECT_EQ(killed.status.signal, SIGKILL);

  // A long-running script that a test interrupts once it has started.
  const fs::path started = rt.scratch_dir() / "started";
  // The marker is touched before the sleep, so once it exists the script is known to be running
  // its steps and the interrupt cannot arrive too early.
  rt.set(FakeRuntime::kTeleoperate, FakeScript().touch(started).sleep(30).on_interrupt_exit(0));
  process::ChildCommand command;
  command.program = rt.python().string();
  command.args = {rt.script_path(FakeRuntime::kTeleoperate).string()};
  command.stdout_mode = process::Stdio::Inherit;
  command.stderr_mode = process::Stdio::Inherit;
  auto child = process::Child::spawn(command);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(process::testing::eventually([&] { return fs::exists(started); }, std::chrono::seconds(60)))
      << "the script never started";
  ::kill(static_cast<pid_t>((*child)->id()), SIGINT);
  // Code 0 shows that the script handled the interrupt and exited by itself; death by SIGINT would
  // leave the code empty.
  EXPECT_EQ((*child)->wait().code, 0);
}

TEST(FakeRuntime, AGrandchildKeepsTheOutputOpenAfterTheScriptEnds) {
  FakeRuntime rt;
  const fs::path pid_file = rt.scratch_dir() / "grandchild.pid";
  // The grandchild inherits the output pipes and holds them for one second, although the script
  // itself exits at once.
  rt.set(FakeRuntime::kInference, FakeScript().out("parent").grandchild(1.0, pid_file).exit_code(0));
  const Outcome o = run(rt, FakeRuntime::kInference);
  EXPECT_EQ(o.out, "parent\n");
  // The limit lies a little below the grandchild's 1.0 second to leave room for timer differences.
  EXPECT_GE(o.seconds, 0.9) << "the pipes closed before the grandchild ended";
  std::ifstream pid_in(pid_file);
  // A missing or empty file leaves this at 0, which the check below refuses.
  int grandchild = 0;
  pid_in >> grandchild;
  EXPECT_GT(grandchild, 0);
}

TEST(FakeRuntime, TheHostModuleRunsThroughTheStandInPackageTool) {
  FakeRuntime rt;
  rt.set(FakeRuntime::kHost, FakeScript().out("host up"));
  const std::string command = "cd / && PATH='" + rt.uv_dir().string() + "':\"$PATH\" uv run python -u -m " +
                              std::string(FakeRuntime::kHostModule) + " > '" +
                              (rt.scratch_dir() / "out").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(rt.scratch_dir() / "out");
  std::string line;
  std::getline(out, line);
  EXPECT_EQ(line, "host up");
  ASSERT_EQ(rt.runs(FakeRuntime::kHost).size(), 1u);
  // The command says just "python", so this proves that the tool picked the runtime's own
  // interpreter.
  EXPECT_EQ(rt.runs(FakeRuntime::kHost)[0].executable, rt.python().string());
}

}  // namespace
}  // namespace quorin::test
