// Stopping the children of a process table.

#include "services/process/table_stop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/process/child.hpp"
#include "services/process/process_test_support.hpp"

namespace quorin::process {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The nicknames the table holds.
std::vector<std::string> nicknames(ChildTable& table) {
  std::lock_guard lock(table.mutex);
  std::vector<std::string> names;
  for (const auto& [name, child] : table.children) names.push_back(name);
  return names;
}

// A stop that has to wait for its child holds no lock meanwhile: the table answers its other
// callers. The child here has left its process group, so the group kill misses it, and the stop,
// given an hour to wait, waits until the test ends the child.
TEST(StopTableChild, TheTableAnswersOthersWhileAStopWaitsForItsChild) {
  ChildCommand command;
  command.program = "python3";
  command.args = {
      "-c",
      "import os, sys, time; os.setpgid(0, os.getpgid(os.getppid())); print('moved', flush=True); "
      "time.sleep(300)"};
  auto spawned = Child::spawn(command);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  std::shared_ptr<Child> child = *spawned;
  // Outside its group, the child's own end of life would not end it: this does, on every path.
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() { ::kill(pid, SIGKILL); }
  } const kill_at_end{static_cast<pid_t>(child->id())};
  const UniqueFd out = child->take_stdout();
  std::string moved;
  char c = 0;
  while (moved.find('\n') == std::string::npos && ::read(out.get(), &c, 1) == 1) moved.push_back(c);
  ASSERT_EQ(moved, "moved\n");

  ChildTable table;
  {
    std::lock_guard lock(table.mutex);
    table.children["arm1"] = child;
    table.children["arm2"] = nullptr;
  }
  auto stopping = std::async(std::launch::async, [&] { return stop_table_child(table, "arm1", {}, 1h); });
  // No ASSERT before the child's end below: the stop waits for it.
  EXPECT_TRUE(eventually([&] { return nicknames(table) == std::vector<std::string>{"arm2"}; }, 30s));
  EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout) << "the stop ended before the table answered";

  ::kill(kill_at_end.pid, SIGKILL);
  EXPECT_TRUE(stopping.get().found);
  (void)child->wait();
}

// A child that has already ended (and took its group with it) is stopped without a failed kill.
TEST(StopTableChild, AChildThatHasEndedGivesNoKillFailure) {
  ChildCommand command;
  command.program = "true";
  auto spawned = Child::spawn(command);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  (void)(*spawned)->wait();
  ChildTable table;
  table.children["arm1"] = *spawned;
  const auto outcome = stop_table_child(table, "arm1", {});
  EXPECT_TRUE(outcome.found);
  EXPECT_EQ(outcome.kill_error, std::nullopt);
}

// One leading "@" names the same entry, as it names the same run: a stop under either form
// reaches the child entered under the other.
TEST(StopTableChild, OneLeadingAtNamesTheSameChild) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"@arm1", "arm1"}, {"arm1", "@arm1"}};
  for (const auto& [entered, stopped] : cases) {
    SCOPED_TRACE(entered + " stopped as " + stopped);
    ChildCommand command;
    command.program = "sleep";
    command.args = {"300"};
    auto spawned = Child::spawn(command);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    ChildTable table;
    table.children[entered] = *spawned;
    table.children["@arm1"] = *spawned;  // the same entry again, not a second one
    EXPECT_EQ(nicknames(table), std::vector<std::string>{entered});
    EXPECT_TRUE(stop_table_child(table, stopped, {}).found);
    EXPECT_TRUE(nicknames(table).empty());
    EXPECT_FALSE((*spawned)->is_running());
  }
}

}  // namespace
}  // namespace quorin::process
