// The robot link end to end: the real quorin-ipc, driven line by line, against a real OpenSSH
// server standing in for the robot.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "support/quorin_ipc.hpp"
#include "support/sshd_server.hpp"

namespace {

using quorin::test::SshdServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Walks one robot through connect, start, status, stop and disconnect, with the same arguments for
// every call, and checks the run from three sides. Each call's own answer is compared as it
// arrives, the server side confirms that the host process really starts and exits, and the
// complete output and error text are compared after the program has ended. The pid in the start
// event links these views: it must match the server's host event, the expected output line and the
// printed text.
TEST(RobotLinkIpc, ConnectStartStatusStopDisconnect) {
  SshdServer robot;
  // The port is spliced in between quotes, so `remote_port` travels as a JSON string while `fps`
  // stays a number.
  const std::string args = R"({"nickname": "arm1", "config": {"remote_ip": "127.0.0.1", "remote_port": ")" +
                           robot.port_text() + R"(", "username": "kestrova", "password": ")" +
                           std::string(SshdServer::kPassword) +
                           R"(", "left_arm_port": "/dev/ttyACM0", "right_arm_port": "/dev/ttyACM1",)"
                           R"( "keyboard": "keyboard", "fps": 30}})";
  // The link's limits are the test's own, far beyond what a loaded machine needs.
  quorin::test::IpcStart start;
  start.args = {"--link-limit-ms=120000"};
  quorin::test::IpcSession ipc(start);
  EXPECT_EQ(ipc.call("connect", args), R"({"ok":true})");
  EXPECT_EQ(ipc.call("start_robot", args), R"({"ok":true})");
  // Starting is answered before it has finished, so the pid comes from a later event. If no event
  // arrives, the empty string fails the next assertion, which stops the test before the parse and
  // its unchecked `find` chain.
  const std::string started = ipc.wait_event("robot-start-success").value_or("");
  ASSERT_THAT(started, HasSubstr(R"("message":"Robot started successfully","nickname":"arm1","pid":)"));
  const auto pid = quorin::json::parse(started)->find("payload")->find("pid")->as_u64();
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(robot.wait_for_host_event("started " + std::to_string(*pid)));
  // Taken while the host is running: after the stop there might be no processes left to list, and
  // the wait for their exit would prove nothing.
  const auto host = robot.host_processes();
  EXPECT_EQ(ipc.call("is_robot_started", args), R"({"ok":true})");
  EXPECT_EQ(ipc.call("stop_robot", args), R"({"ok":true})");
  EXPECT_TRUE(SshdServer::wait_for_exit(host));
  EXPECT_EQ(ipc.call("is_robot_started", args), R"({"ok":false})");
  EXPECT_EQ(ipc.call("disconnect", args), R"({"ok":true})");
  EXPECT_EQ(ipc.call("is_robot_started", args), R"({"ok":false})");
  EXPECT_EQ(ipc.finish(), 0) << ipc.err();

  const std::string p = std::to_string(*pid);
  // The whole output is compared, so order and absence count too. Connect, status and stop put
  // their event before the answer, while start answers first. The status call after the disconnect
  // yields only `{"ok":false}`, without the error event that the one after the stop produces.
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
