#include "services/process/shell_command.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "services/process/process_test_support.hpp"

namespace quorin::process {
namespace {

using namespace std::chrono_literals;

Expected<std::string> run_sh(const std::string& script) {
  const std::vector<std::string> args{"-c", script};
  return run_shell_command("/bin/sh", args);
}

// A child that writes on one stream, waits until the reader has taken those bytes out of the
// pipe, then writes on the other: the order of arrival is fixed whatever the machine's speed.
std::string one_then_other(std::string_view first_fd, std::string_view first, std::string_view then) {
  return "import fcntl, os, struct, termios, time\n"
         "def taken(fd):\n"
         "    while struct.unpack('i', fcntl.ioctl(fd, termios.FIONREAD, b'\\0' * 4))[0]:\n"
         "        time.sleep(0.001)\n"
         "first = " +
         std::string(first_fd) +
         "\n"
         "os.write(first, b'" +
         std::string(first) +
         "')\n"
         "taken(first)\n"
         "os.write(3 - first, b'" +
         std::string(then) + "')\n";
}

TEST(RunShellCommand, CollectsBothStreamsInArrivalOrder) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string output;
  };
  const Case cases[] = {
      {"python3", {"-c", one_then_other("1", "out\\n", "err\\n")}, "out\nerr\n"},
      {"python3", {"-c", one_then_other("2", "err\\n", "out\\r\\n")}, "err\nout\r\n"},
      {"/bin/sh", {"-c", "true"}, ""},
      {"/bin/sh",
       {"-c", "printf 'ok \\377\\376 end'; exit 7"},
       "ok \xef\xbf\xbd\xef\xbf\xbd end"},  // the exit code is no failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto out = run_shell_command(c.program, c.args);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, c.output);
  }
}

TEST(RunShellCommand, ArgumentsAreNotInterpretedByAShell) {
  auto out = run_shell_command("printf", std::vector<std::string>{"[%s]", "a b", "$(echo no)", ";", "*"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "[a b][$(echo no)][;][*]");
}

TEST(RunShellCommand, AChildFillingBothPipesNeverStallsIt) {
  // 1 MiB on each stream, written alternately in 16 KiB pieces: a reader that waits on one
  // stream while the other is full would hang here.
  auto future = std::async(std::launch::async, [] {
    const std::vector<std::string> args{
        "-c", "import os\nfor i in range(64):\n  os.write(1, b'o' * 16384); os.write(2, b'e' * 16384)\n"};
    return run_shell_command("python3", args);
  });
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  auto out = future.get();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 2u * 1024u * 1024u);
}

TEST(RunShellCommand, DoesNotWaitForAGrandchildHoldingThePipes) {
  testing::TempDir dir;
  const auto pid_file = dir.path() / "grandchild.pid";
  auto running = std::async(std::launch::async, [&] {
    return run_sh("echo started; sleep 300 & echo $! > '" + pid_file.string() + "'");
  });
  const bool returned = running.wait_for(60s) == std::future_status::ready;
  // The grandchild is the test's to end, whichever way the call went.
  const std::string grandchild = testing::read_file(pid_file);
  if (!grandchild.empty()) ::kill(std::stoi(grandchild), SIGKILL);
  ASSERT_TRUE(returned) << "the call waited for the grandchild that holds its pipes";
  auto out = running.get();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "started\n");
}

TEST(RunShellCommand, AMissingProgramGivesTheSpawnError) {
  auto out = run_shell_command("quorin-no-such-tool", {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorin::process
