// The robot link end to end: the real quorin-ipc, driven line by line, against a real OpenSSH
// server standing in for the robot.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "main/json/json.hpp"
#include "support/sshd_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quorin::test::SshdServer;
using ::testing::HasSubstr;
using ::testing::Not;

// quorin-ipc with a pipe on each side: a line is written, and lines are read as they come.
class IpcProcess {
 public:
  IpcProcess() {
    const char* binary_dir = std::getenv("QUORIN_BINARY_DIR");
    const fs::path binary =
        fs::path(binary_dir != nullptr ? binary_dir : ".") / "src" / "main" / "ipc" / "quorin-ipc";
    err_path_ = fs::path(std::getenv("HOME")) / "ipc-robot-link.err";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string path = binary.string();
    // The link's limits are the test's own, far beyond what a loaded machine needs.
    std::string limit = "--link-limit-ms=120000";
    char* argv[] = {path.data(), limit.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) std::abort();
    to_ = in[1];
    from_ = out[0];
  }
  ~IpcProcess() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(from_);
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next output line, or "" when none came within the time.
  std::string next(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        lines_.push_back(line);
        return line;
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return "";
      pollfd ready{from_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Sends a command and reads up to and including its answer.
  std::string call(const std::string& command, const std::string& args) {
    send(R"({"cmd": ")" + command + R"(", "args": )" + args + "}");
    for (;;) {
      std::string line = next();
      if (line.empty() || line.rfind("{\"ok\"", 0) == 0 || line.rfind("{\"err\"", 0) == 0) return line;
    }
  }
  // Reads until an event of that name has come.
  std::string wait_event(const std::string& name) {
    for (;;) {
      std::string line = next();
      if (line.empty() || line.find(R"("event":")" + name + "\"") != std::string::npos) return line;
    }
  }
  // Ends the input and waits for the exit status.
  int finish() {
    ::close(to_);
    to_ = -1;
    while (!next(std::chrono::seconds(30)).empty()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
  [[nodiscard]] std::string err() const {
    std::ifstream in(err_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  fs::path err_path_;
};

TEST(RobotLinkIpc, ConnectStartStatusStopDisconnect) {
  SshdServer robot;
  const std::string args = R"({"nickname": "arm1", "config": {"remote_ip": "127.0.0.1", "remote_port": ")" +
                           robot.port_text() + R"(", "username": "kestrova", "password": ")" +
                           std::string(SshdServer::kPassword) +
                           R"(", "left_arm_port": "/dev/ttyACM0", "right_arm_port": "/dev/ttyACM1",)"
                           R"( "keyboard": "keyboard", "fps": 30}})";
  IpcProcess ipc;
  EXPECT_EQ(ipc.call("connect", args), R"({"ok":true})");
  EXPECT_EQ(ipc.call("start_robot", args), R"({"ok":true})");
  const std::string started = ipc.wait_event("robot-start-success");
  ASSERT_THAT(started, HasSubstr(R"("message":"Robot started successfully","nickname":"arm1","pid":)"));
  const auto pid = quorin::json::parse(started)->find("payload")->find("pid")->as_u64();
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(robot.wait_for_host_event("started " + std::to_string(*pid)));
  const auto host = robot.host_processes();
  EXPECT_EQ(ipc.call("is_robot_started", args), R"({"ok":true})");
  EXPECT_EQ(ipc.call("stop_robot", args), R"({"ok":true})");
  EXPECT_TRUE(SshdServer::wait_for_exit(host));
  EXPECT_EQ(ipc.call("is_robot_started", args), R"({"ok":false})");
  EXPECT_EQ(ipc.call("disconnect", args), R"({"ok":true})");
  EXPECT_EQ(ipc.call("is_robot_started", args), R"({"ok":false})");
  EXPECT_EQ(ipc.finish(), 0) << ipc.err();

  const std::string p = std::to_string(*pid);
  EXPECT_EQ(
      ipc.lines(),
      (std::vector<std::string>{
          R"({"event":"ssh-connection-success","payload":{"message":"Successfully connected to robot","nickname":"arm1"}})",
          R"({"ok":true})",
          R"({"ok":true})",
          R"({"event":"robot-start-success","payload":{"message":"Robot started successfully","nickname":"arm1","pid":)" +
              p + "}}",
          R"({"event":"robot-is-started-success","payload":{"message":"Robot is started","nickname":"arm1","output":"started"}})",
          R"({"ok":true})",
          R"({"event":"robot-stop-success","payload":{"message":"Robot stopped successfully","nickname":"arm1"}})",
          R"({"ok":true})",
          R"({"event":"robot-is-started-error","payload":{"error":"Robot is not started","nickname":"arm1","output":"stopped"}})",
          R"({"ok":false})",
          R"({"ok":true})",
          R"({"ok":false})",
      }));
  const std::string printed = ipc.err();
  EXPECT_THAT(printed, HasSubstr("Connected to robot: arm1\n"));
  EXPECT_THAT(printed, HasSubstr("PID captured: " + p + "\n"));
  EXPECT_THAT(printed, HasSubstr("Disconnected robot: arm1\n"));
  EXPECT_THAT(printed, Not(HasSubstr(SshdServer::kPassword)));
  EXPECT_TRUE(robot.host_processes().empty());
}

}  // namespace
