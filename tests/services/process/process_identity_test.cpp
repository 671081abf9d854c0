// Processes known by identity: real children of the test, their groups and what they leave.

#include "services/process/process_identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "services/process/process_test_support.hpp"

namespace quorin::process {
namespace {

using testing::eventually;
using testing::process_exists;
using testing::read_file;
using testing::start_sh;
using testing::TempDir;

// These tests start real shells and check what a process identity (id, boot and start moment)
// allows. The first two look up a live process, then change one part of its identity, or the
// session told with it, and expect the process to be refused or left running. Where a leader
// forks, the fork's id comes back through a file, and identity and listing are read before the
// leader is waited for. The last test needs no process: it matches argument lists against a module
// name.
TEST(ProcessIdentity, TellsAProcessFromALaterOneWithItsId) {
  // With exec the shell becomes the sleep under the same id, so the child is a single process.
  auto child = start_sh("exec sleep 300");
  ASSERT_TRUE(child);
  const auto identity = identify_process(child->id());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->boot_id, current_boot_id());
  EXPECT_FALSE(identity->boot_id.empty());
  EXPECT_TRUE(is_running(*identity));
  ProcessIdentity later = *identity;
  later.start_ticks += 1;
  EXPECT_FALSE(is_running(later)) << "another start moment is another process";
  ProcessIdentity other_boot = *identity;
  other_boot.boot_id = "another-boot";
  EXPECT_FALSE(is_running(other_boot));
  (void)child->kill_tree();
  EXPECT_FALSE(is_running(*identity));
  // 2147483632 still fits a positive pid_t but lies far above the highest id Linux gives out, so
  // no process can hold it.
  EXPECT_FALSE(identify_process(0x7FFFFFF0U));
}

// A leader that forked and ended (its fork left in its group), and one that still runs with
// its fork: both are ended by identity; a wrong identity ends nothing.
TEST(ProcessIdentity, AProcessLeftOverIsEndedWithItsGroupOnlyByItsIdentity) {
  struct Case {
    std::string name;
    bool leader_ends_first;
    // Added to the start moment read from the real leader: 0 keeps the identity true, 1 makes it
    // that of another process with the same id.
    std::uint64_t tick_shift;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"leader runs", false, 0, true},
      {"leader has ended", true, 0, true},
      {"another process holds the leader's id", false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto fork_file = dir.path() / "fork.pid";
    // A shell running a script has no job control, so the background sleep stays in the leader's
    // group; "wait" keeps the leader alive beside it.
    auto leader = start_sh("sleep 300 & echo $! > '" + fork_file.string() + "'; " +
                           (c.leader_ends_first ? "exit 0" : "wait"));
    ASSERT_TRUE(leader);
    // The redirection creates the file before echo fills it, so the test waits for content, not
    // for existence.
    ASSERT_TRUE(eventually([&] { return !read_file(fork_file).empty(); }));
    const auto fork = static_cast<pid_t>(std::stoi(read_file(fork_file)));
    auto identity = identify_process(leader->id());
    const auto listing = read_process_listing(leader->id());
    ASSERT_TRUE(identity && listing);
    identity->start_ticks += c.tick_shift;
    // Reaping comes only after both lookups: an ended leader keeps its entry in /proc as a zombie
    // until it is waited for.
    if (c.leader_ends_first) (void)leader->wait();

    const std::vector<std::uint32_t> ended = end_left_over_group(*identity, listing->session);
    // Checked without polling, so the fork must already be gone, or a zombie, when the call
    // returns.
    EXPECT_EQ(!process_exists(fork), c.ended);
    EXPECT_EQ(std::find(ended.begin(), ended.end(), static_cast<std::uint32_t>(fork)) != ended.end(),
              c.ended);
    // A leader that ended by itself is not running in either outcome, so it would prove nothing
    // here.
    if (!c.leader_ends_first) {
      EXPECT_EQ(!leader->is_running(), c.ended);
    }
    (void)leader->kill_tree();
  }
}

TEST(ProcessIdentity, NeverEndsThisProgramOrAProcessOfAnotherSession) {
  const auto self = identify_process(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  const auto listing = read_process_listing(self->pid);
  ASSERT_TRUE(listing);
  // Identity and session are both true here, so only the rule against ending the caller keeps the
  // list empty.
  EXPECT_TRUE(end_left_over_group(*self, listing->session).empty());

  // A group left by a leader that has ended, told with another session than its own.
  TempDir dir;
  const auto fork_file = dir.path() / "fork.pid";
  auto leader = start_sh("sleep 300 & echo $! > '" + fork_file.string() + "'; exit 0");
  ASSERT_TRUE(leader);
  ASSERT_TRUE(eventually([&] { return !read_file(fork_file).empty(); }));
  const auto fork = static_cast<pid_t>(std::stoi(read_file(fork_file)));
  const auto identity = identify_process(leader->id());
  const auto leader_listing = read_process_listing(leader->id());
  ASSERT_TRUE(identity && leader_listing);
  (void)leader->wait();
  // The identity is the leader's own, so the wrong session alone must hold the call back.
  EXPECT_TRUE(end_left_over_group(*identity, leader_listing->session + 1).empty());
  EXPECT_TRUE(process_exists(fork));
  (void)leader->kill_tree();  // the group's rest
  EXPECT_TRUE(testing::wait_for_end(fork));
}

// Only an interpreter given the module after its own options runs it; what merely names it
// (a pager, an editor, a shell, a script, -c code) does not.
TEST(ModuleProcesses, AProcessRunsTheModuleOnlyAsAnInterpretersArgument) {
  constexpr std::string_view kModule = "robots.arm.arm_host";
  struct Case {
    std::vector<std::string> argv;
    bool runs;
  };
  // Options may be joined ("-um") or carry the module themselves ("-mrobots.arm.arm_host"), and
  // the values of -X and -W are passed over. After -c, a script name or "--", a later -m is no
  // longer the interpreter's option. The empty list must give false without a first word being
  // read.
  const std::vector<Case> cases = {
      {{"python3", "-m", "robots.arm.arm_host"}, true},
      {{"/opt/venv/bin/python", "-u", "-m", "robots.arm.arm_host", "--port", "1"}, true},
      {{"python3.11", "-um", "robots.arm.arm_host"}, true},
      {{"python", "-mrobots.arm.arm_host"}, true},
      {{"python3", "-X", "dev", "-W", "ignore", "-B", "-m", "robots.arm.arm_host"}, true},
      {{"python3", "-Xdev", "--check-hash-based-pycs", "never", "-m", "robots.arm.arm_host"}, false},
      {{"python3", "-m", "robots.arm.arm_host_other"}, false},
      {{"python3", "-m", "robots.arm"}, false},
      {{"python3", "-m"}, false},
      {{"python3", "-c", "import time; time.sleep(9)", "-m", "robots.arm.arm_host"}, false},
      {{"python3", "script.py", "-m", "robots.arm.arm_host"}, false},
      {{"python3", "--", "-m", "robots.arm.arm_host"}, false},
      {{"less", "robots/arm/arm_host.py"}, false},
      {{"vim", "-m", "robots.arm.arm_host"}, false},
      {{"sh", "-c", "python3 -m robots.arm.arm_host"}, false},
      {{"pythonista", "-m", "robots.arm.arm_host"}, false},
      {{"uv", "run", "python", "-m", "robots.arm.arm_host"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // The joined words name the failing row, as the cases carry no name.
    std::string shown;
    for (const auto& word : c.argv) shown += word + " ";
    EXPECT_EQ(runs_python_module(c.argv, kModule), c.runs) << shown;
  }
}

}  // namespace
}  // namespace quorin::process
