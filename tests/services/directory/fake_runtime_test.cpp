// The stand-in runtime that the process, teleoperation, calibration and battery tests start:
// it must do what a test chose, byte for byte, or those tests prove nothing.

#include "support/fake_runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  std::string out;
  std::string err;
  int status = 0;
  double seconds = 0;
};

// Runs the script with the runtime's interpreter in the module folder and collects everything.
Outcome run(const FakeRuntime& rt, std::string_view script, std::vector<std::string> args = {}) {
  int out_pipe[2];
  int err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, rt.module_dir().c_str());
  std::vector<std::string> argv_strings = {rt.python().string(), rt.script_path(script).string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome o;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_pipes = 2;
  while (open_pipes > 0 && ::poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  EXPECT_EQ(::waitpid(pid, &o.status, 0), pid);
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return o;
}

TEST(FakeRuntime, PlaysTheChosenStepsExactly) {
  FakeRuntime rt;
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
  ASSERT_TRUE(WIFEXITED(o.status));
  EXPECT_EQ(WEXITSTATUS(o.status), 4);

  const auto runs = rt.runs(FakeRuntime::kAutoCalibrate);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"--robot.type=so101", "two words"}));
  EXPECT_EQ(runs[0].cwd, rt.module_dir());
  EXPECT_EQ(runs[0].env.at("HOME"), std::getenv("HOME"));
}

TEST(FakeRuntime, DefaultsAnswerLikeTheRealScripts) {
  FakeRuntime rt;
  EXPECT_EQ(run(rt, FakeRuntime::kBattery).out, "{\"voltage\":12.3,\"percent\":87,\"charging\":false}\n");
  EXPECT_EQ(run(rt, FakeRuntime::kSetWifi, {"--ssid", "home"}).out,
            "{\"status\":\"SUCCESS\",\"ip_address\":\"192.0.2.10\"}\n");
  EXPECT_EQ(rt.runs(FakeRuntime::kSetWifi).at(0).args, (std::vector<std::string>{"--ssid", "home"}));
}

TEST(FakeRuntime, EndsBySignalOrByInterruptAsChosen) {
  FakeRuntime rt;
  rt.set(FakeRuntime::kAutoConfig, FakeScript().kill_self(SIGKILL));
  const Outcome killed = run(rt, FakeRuntime::kAutoConfig);
  ASSERT_TRUE(WIFSIGNALED(killed.status));
  EXPECT_EQ(WTERMSIG(killed.status), SIGKILL);

  // A long-running script that a test interrupts once it has started.
  const fs::path started = rt.scratch_dir() / "started";
  rt.set(FakeRuntime::kTeleoperate, FakeScript().touch(started).sleep(30).on_interrupt_exit(0));
  std::string python = rt.python().string();
  std::string script = rt.script_path(FakeRuntime::kTeleoperate).string();
  char* argv[] = {python.data(), script.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) ::usleep(10000);
  ASSERT_TRUE(fs::exists(started)) << "the script never started";
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FakeRuntime, AGrandchildKeepsTheOutputOpenAfterTheScriptEnds) {
  FakeRuntime rt;
  const fs::path pid_file = rt.scratch_dir() / "grandchild.pid";
  rt.set(FakeRuntime::kInference, FakeScript().out("parent").grandchild(1.0, pid_file).exit_code(0));
  const Outcome o = run(rt, FakeRuntime::kInference);
  EXPECT_EQ(o.out, "parent\n");
  EXPECT_GE(o.seconds, 0.9) << "the pipes closed before the grandchild ended";
  std::ifstream pid_in(pid_file);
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
  EXPECT_EQ(rt.runs(FakeRuntime::kHost)[0].executable, rt.python().string());
}

}  // namespace
}  // namespace quorin::test
