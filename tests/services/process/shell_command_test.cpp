#include "services/process/shell_command.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace quorin::process {
namespace {

using namespace std::chrono_literals;

Expected<std::string> run_sh(const std::string& script) {
  const std::vector<std::string> args{"-c", script};
  return run_shell_command("/bin/sh", args);
}

TEST(RunShellCommand, CollectsBothStreamsInArrivalOrder) {
  struct Case {
    const char* script;
    std::string output;
  };
  const Case cases[] = {
      {"echo out; sleep 0.05; echo err >&2", "out\nerr\n"},
      {"echo err >&2; sleep 0.05; printf 'out\\r\\n'", "err\nout\r\n"},
      {"true", ""},
      {"printf 'ok \\377\\376 end'; exit 7",
       "ok \xef\xbf\xbd\xef\xbf\xbd end"},  // the exit code is no failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = run_sh(c.script);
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
  const auto began = std::chrono::steady_clock::now();
  auto out = run_sh("echo started; sleep 30 &");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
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
