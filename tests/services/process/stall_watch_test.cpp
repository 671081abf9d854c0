// The stall watch over real children: one that shows progress is left alone, one that stands
// still is killed with its group.

#include "services/process/stall_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "services/process/process_test_support.hpp"

namespace quorin::process {
namespace {

using namespace std::chrono_literals;

TEST(StallTracker, AStallIsAValueThatGrewByLessThanTheLeastProgressForLongerThanTheLimit) {
  using Clock = StallTracker::Clock;
  const Clock::time_point t0{};
  struct Look {
    std::chrono::milliseconds at;
    std::uint64_t value;
    bool stalled;
  };
  const std::vector<Look> looks = {
      {50ms, 0, false},                        // unchanged, within the limit
      {100ms, 0, false},                       // exactly the limit is not yet over it
      {101ms, 0, true},                        // over it
      {150ms, 10, false},                      // the least progress starts the limit again
      {200ms, 19, false}, {240ms, 19, false},  // a trickle below it is no progress
      {251ms, 19, true},                       // however it goes on
      {260ms, 3, true},                        // a smaller value (the file deleted)
      {270ms, 19, true},                       // that grows back to the most it had
      {280ms, 19, true},                       // and is written over again
      {290ms, 20, false},                      // counts only its growth beyond that most
      {300ms, 0, false},  {380ms, 20, false},  // written over again within the limit
      {390ms, 29, false}, {391ms, 20, true},   // the same bytes once more are no progress
  };
  StallTracker tracker(100ms, 10, t0, 0);
  for (const Look& look : looks) {
    EXPECT_EQ(tracker.stalled(look.value, t0 + look.at), look.stalled) << look.at.count() << " ms";
  }
}

TEST(StallWatch, AChildThatStandsStillIsKilledWithItsGroup) {
  testing::TempDir dir;
  const auto fork_file = dir.path() / "fork.pid";
  auto child = testing::start_python(
      "import os, time\n"
      "pid = os.fork()\n"
      "if pid == 0:\n"
      "    time.sleep(300)\n"
      "open('" +
      fork_file.string() +
      "', 'w').write(str(pid))\n"
      "time.sleep(300)\n");
  ASSERT_TRUE(child);
  ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(fork_file).empty(); }));
  const pid_t fork = std::stoi(testing::read_file(fork_file));
  std::optional<ExitStatus> status;
  {
    const StallWatch watch(
        child, [] { return std::uint64_t{0}; }, 50ms, 1);
    status = child->wait_for(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(watch.stalled());
  }
  EXPECT_EQ(status->signal, 9);
  EXPECT_TRUE(testing::wait_for_end(fork)) << "its group ends with it";
}

// The watch is ended by its owner before the child ends: it stops looking, and leaves the child.
TEST(StallWatch, AWatchThatEndsLeavesTheChildAlone) {
  auto child = testing::start_python("import time\ntime.sleep(300)\n");
  ASSERT_TRUE(child);
  std::atomic<std::uint64_t> progress{0};
  {
    const StallWatch watch(
        child, [&] { return ++progress; }, 50ms, 1);
    ASSERT_TRUE(testing::eventually([&] { return progress.load() > 3; }));
    EXPECT_FALSE(watch.stalled()) << "a value that keeps changing is progress";
  }
  EXPECT_TRUE(child->is_running());
  (void)child->kill_tree();
}

}  // namespace
}  // namespace quorin::process
