#include "services/process/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "services/process/process_test_support.hpp"

namespace quorin::process {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::process_exists;
using testing::started_group_guard_of;
using testing::TempDir;

std::string read_all(UniqueFd fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The first line the child writes on standard output (it keeps its pipe).
std::string first_line(Child& child, UniqueFd& out) {
  if (!out) out = child.take_stdout();
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::shared_ptr<Child> start(ChildCommand command) {
  auto child = Child::spawn(command);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  return child.ok() ? *child : nullptr;
}

std::shared_ptr<Child> start_sh(std::string script) {
  ChildCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return start(std::move(c));
}

// A shell child that ends with the program, its input piped.
ChildCommand guarded_sh(std::string script) {
  ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  command.stdin_mode = Stdio::Piped;
  command.end_with_program = true;
  return command;
}

TEST(Child, PassesArgumentsFolderAndEnvironmentUnchanged) {
  TempDir dir;
  ChildCommand c;
  c.program = "python3";
  c.args = {"-c",
            // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one script in two pieces
            "import os, sys; print(sys.argv[1:]); print(os.getcwd()); print(os.environ.get('QX')); "
            "print(os.environ.get('HOME'))",
            "a b", "$(touch pwned); echo x", "*"};
  c.working_dir = dir.path();
  c.env =
      std::map<std::string, std::string, std::less<>>{{"QX", "value with spaces"}, {"PATH", "/usr/bin:/bin"}};
  auto child = start(c);
  ASSERT_TRUE(child);
  const std::string out = read_all(child->take_stdout());
  EXPECT_EQ(out,
            "['a b', '$(touch pwned); echo x', '*']\n" + dir.path().string() + "\nvalue with spaces\nNone\n");
  EXPECT_EQ(child->wait().code, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

// A child started from descriptors (its program opened as "/proc/self/fd/N" with its own name as
// argv[0], its folder as an open folder) runs the program and in the folder that were opened,
// whatever their names lead to by the time it starts: both swapped for links to others after the
// open, by either way of starting a child.
TEST(Child, AChildStartedFromDescriptorsRunsWhatWasOpenedWhateverTheNamesLeadToByThen) {
  for (const bool ends_with_parent : {false, true}) {
    SCOPED_TRACE(ends_with_parent ? "fork and exec" : "spawn");
    TempDir dir;
    const std::filesystem::path program = dir.path() / "tool";
    const std::filesystem::path folder = dir.path() / "work";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(dir.path() / "other-work");
    std::filesystem::copy_file("/bin/sh", program);
    std::ofstream(dir.path() / "other-tool") << "#!/bin/sh\necho other\n";
    std::filesystem::permissions(dir.path() / "other-tool", std::filesystem::perms::owner_all);
    const UniqueFd opened(::open(program.c_str(), O_PATH | O_CLOEXEC));
    const UniqueFd work(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(opened && work);
    std::filesystem::rename(program, dir.path() / "tool-moved");
    std::filesystem::create_symlink(dir.path() / "other-tool", program);
    std::filesystem::rename(folder, dir.path() / "work-moved");
    std::filesystem::create_directory_symlink(dir.path() / "other-work", folder);

    ChildCommand c;
    c.program = "/proc/self/fd/" + std::to_string(opened.get());
    c.argv0 = program.string();
    c.args = {"-c", "echo \"$0\"; pwd -P"};
    c.inherited_fds = {opened.get()};
    c.working_dir = folder;
    c.working_dir_fd = work.get();
    c.end_with_parent = ends_with_parent;
    auto child = start(c);
    ASSERT_TRUE(child);
    EXPECT_EQ(
        read_all(child->take_stdout()),
        program.string() + "\n" + std::filesystem::canonical(dir.path() / "work-moved").string() + "\n");
    EXPECT_EQ(child->wait().code, 0);
  }
}

TEST(Child, RunsInItsOwnProcessGroup) {
  auto child = start_sh("sleep 30");
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(static_cast<pid_t>(child->id())), static_cast<pid_t>(child->id()));
  EXPECT_NE(::getpgid(static_cast<pid_t>(child->id())), ::getpgrp());
  (void)child->kill_tree();
}

TEST(Child, PipesOfOneChildAreNotInheritedByTheNext) {
  ChildCommand first;
  first.program = "sleep";
  first.args = {"30"};
  first.stdin_mode = Stdio::Piped;
  auto a = start(first);
  ASSERT_TRUE(a);
  UniqueFd a_out = a->take_stdout();
  UniqueFd a_in = a->take_stdin();
  struct stat out_stat {
  }, in_stat{};
  ASSERT_EQ(::fstat(a_out.get(), &out_stat), 0);
  ASSERT_EQ(::fstat(a_in.get(), &in_stat), 0);

  auto b = start_sh("for f in /proc/$$/fd/*; do readlink \"$f\"; done");
  ASSERT_TRUE(b);
  const std::string listing = read_all(b->take_stdout());
  (void)b->wait();
  EXPECT_NE(listing, "");
  EXPECT_EQ(listing.find("pipe:[" + std::to_string(out_stat.st_ino) + "]"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("pipe:[" + std::to_string(in_stat.st_ino) + "]"), std::string::npos) << listing;
  (void)a->kill_tree();
}

TEST(Child, ReportsTheRealExitStatus) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
    std::optional<int> recorded;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt, 0},
      {"exit 3", 3, std::nullopt, 3},
      {"kill -KILL $$", std::nullopt, SIGKILL, 128 + SIGKILL},
      {"kill -TERM $$", std::nullopt, SIGTERM, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = start_sh(c.script);
    ASSERT_TRUE(child);
    const ExitStatus status = child->wait();
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.signal, c.signal);
    EXPECT_FALSE(status.signal_sent_by_us);
    EXPECT_EQ(status.recorded_code(), c.recorded);
    EXPECT_EQ(child->try_wait(), status);  // reaped once, answered again
  }
}

TEST(Child, KillTreeEndsGrandchildrenAndRecordsNoCode) {
  auto child = start_sh("sleep 300 & echo $!; wait");
  ASSERT_TRUE(child);
  UniqueFd out;
  const pid_t grandchild = std::stoi(first_line(*child, out));
  ASSERT_TRUE(process_exists(grandchild));

  const ExitStatus status = child->kill_tree();
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_TRUE(status.signal_sent_by_us);
  EXPECT_EQ(status.recorded_code(), std::nullopt);
  // Not only sent the signal: gone by the time kill_tree returns.
  EXPECT_FALSE(process_exists(grandchild));
}

TEST(Child, TerminateTreeGivesAGracePeriodThenKills) {
  // Handles TERM itself: ends with its own code within the grace period.
  // Only builtins, so no process of its group is left once it has ended.
  auto polite = start_sh("trap 'exit 5' TERM; echo ready; while :; do :; done");
  ASSERT_TRUE(polite);
  UniqueFd polite_out;
  ASSERT_EQ(first_line(*polite, polite_out), "ready");
  EXPECT_EQ(polite->terminate_tree(30s).code, 5);

  // Ignores TERM: killed once the grace period is over.
  auto stubborn = start_sh("trap '' TERM; echo ready; sleep 300");
  ASSERT_TRUE(stubborn);
  UniqueFd stubborn_out;
  ASSERT_EQ(first_line(*stubborn, stubborn_out), "ready");
  const auto began = std::chrono::steady_clock::now();
  const ExitStatus status = stubborn->terminate_tree(300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_EQ(status.signal, SIGKILL);
}

TEST(Child, SpawnFailureIsTheSystemsErrorText) {
  for (const char* program : {"/nonexistent/program", "quorin-no-such-program"}) {
    ChildCommand c;
    c.program = program;
    auto child = Child::spawn(c);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
  }
  ChildCommand c;
  c.program = "/bin/true";
  c.working_dir = "/nonexistent/folder";
  auto child = Child::spawn(c);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST(Child, DroppingARunningChildEndsIt) {
  auto child = start_sh("sleep 300");
  ASSERT_TRUE(child);
  const auto pid = static_cast<pid_t>(child->id());
  EXPECT_EQ(child->wait_for(50ms), std::nullopt);
  EXPECT_TRUE(child->is_running());
  child.reset();
  EXPECT_FALSE(process_exists(pid));
}

// A child that ends with the program is not tied to the thread that started it: a command's
// worker thread that ends leaves it running.
TEST(Child, AChildThatEndsWithTheProgramOutlivesTheThreadThatStartedIt) {
  TempDir folder;
  const std::filesystem::path gate = folder.path() / "gate";
  const std::filesystem::path alive = folder.path() / "alive";
  std::shared_ptr<Child> child;
  pid_t worker = 0;
  std::thread([&] {
    worker = static_cast<pid_t>(::gettid());
    ChildCommand c;
    c.program = "/bin/sh";
    c.args = {"-c", R"(while [ ! -e "$1" ]; do sleep 0.01; done; : > "$2"; sleep 300)", "sh", gate.string(),
              alive.string()};
    c.end_with_program = true;
    child = start(std::move(c));
  }).join();
  ASSERT_TRUE(child);
  // Gone from the process's threads: a signal tied to the thread's end has been sent by now.
  ASSERT_TRUE(
      eventually([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(worker)); }));
  { std::ofstream(gate.string()) << ""; }
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(alive); }, 60s))
      << "the child ended with the thread";
  EXPECT_TRUE(child->is_running());
  (void)child->kill_tree();
}

// The guard that ends the child's group with the program runs while the group does and is gone
// (reaped, not left behind) once the group has ended, however it ended.
TEST(Child, TheGuardOfAGroupThatEndsWithTheProgramGoesWithTheGroup) {
  struct Case {
    std::string_view name;
    std::function<void(std::shared_ptr<Child>&)> end;
  };
  const std::vector<Case> cases = {
      {"stopped", [](std::shared_ptr<Child>& child) { (void)child->kill_tree(); }},
      {"ended by itself",
       [](std::shared_ptr<Child>& child) {
         (void)child->take_stdin();
         EXPECT_EQ(child->wait().code, 0);
       }},
      {"dropped while it runs", [](std::shared_ptr<Child>& child) { child.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Child> child = start(guarded_sh("read line; exit 0"));
    ASSERT_TRUE(child);
    const pid_t guard = started_group_guard_of(static_cast<pid_t>(child->id()));
    ASSERT_GT(guard, 0) << "no guard runs for the group";
    c.end(child);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(guard)));
  }
}

// The lowest limit of open descriptors that leaves exactly `free` numbers unused below it (or
// fewer than `free`, none below the standard streams' own, which stay in reach).
rlim_t limit_leaving(std::size_t free) {
  std::vector<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    open.push_back(std::stoi(entry.path().filename().string()));
  // The listing's own descriptor is among them, closed by now.
  std::erase_if(open, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });
  for (rlim_t limit = 3;; ++limit) {
    const auto used =
        std::count_if(open.begin(), open.end(), [&](int fd) { return static_cast<rlim_t>(fd) < limit; });
    if (limit - static_cast<rlim_t>(used) >= free) return limit;
  }
}

// A child that ends with the program never runs without its guard: at each number of free
// descriptors, the start either fails with the system's text and leaves no process behind, or
// succeeds with the guard running (the guard's start needs more of them than the child's, with
// its input piped).
TEST(Child, AChildWhoseGuardCannotStartIsNotStarted) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  bool failed_once = false;
  for (std::size_t free = 0; free <= 12; ++free) {
    SCOPED_TRACE(free);
    const ChildCommand command = guarded_sh("sleep 300");
    rlimit tight = saved;
    tight.rlim_cur = limit_leaving(free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto spawned = Child::spawn(command);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    if (!spawned) {
      failed_once = true;
      EXPECT_EQ(spawned.error(), "Too many open files (os error 24)");
      errno = 0;
      EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a process of the failed start is left";
      EXPECT_EQ(errno, ECHILD);
      continue;
    }
    const std::shared_ptr<Child> child = *spawned;
    EXPECT_GT(started_group_guard_of(static_cast<pid_t>(child->id())), 0) << "the child runs without a guard";
    (void)child->kill_tree();
  }
  EXPECT_TRUE(failed_once);
}

// Letting a guard go never waits on the guard: one held up (stopped, or not yet running) leaves
// the stop of its child and every other query of the child free to go on.
TEST(Child, AStoppedGuardHoldsUpNoStopOfItsChild) {
  std::shared_ptr<Child> child = start(guarded_sh("sleep 300"));
  ASSERT_TRUE(child);
  const pid_t guard = started_group_guard_of(static_cast<pid_t>(child->id()));
  ASSERT_GT(guard, 0);
  ASSERT_EQ(::kill(guard, SIGSTOP), 0);
  std::promise<void> stopped;
  std::thread stop([&] {
    (void)child->kill_tree();
    stopped.set_value();
  });
  const bool returned = stopped.get_future().wait_for(60s) == std::future_status::ready;
  if (!returned) (void)::kill(guard, SIGCONT);  // lets the stop end, so that the test ends
  stop.join();
  EXPECT_TRUE(returned) << "the stop waits for its stopped guard";
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(guard))) << "the guard is left behind";
}

// A child that ends by itself while what it started in its group runs on: its guard stays while
// that grandchild lives, and goes once the grandchild has ended by itself, at the next query or
// end of the child, though nothing is left to signal then.
TEST(Child, TheGuardOfAChildThatEndedGoesOnceWhatItLeftInItsGroupHasEnded) {
  struct Case {
    std::string_view name;
    std::function<void(Child&)> after;
  };
  const std::vector<Case> cases = {
      {"terminated", [](Child& child) { (void)child.terminate_tree(1000ms); }},
      {"killed", [](Child& child) { (void)child.kill_tree(); }},
      {"asked", [](Child& child) { EXPECT_FALSE(child.is_running()); }},
  };
  // The grandchild, orphaned when the child ends, comes to this process, which reaps it: its end
  // is then known for sure, with no other process's reaping to wait for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The grandchild reads the child's input, which the test holds: it ends once that closes.
    std::shared_ptr<Child> child = start(guarded_sh("exec 3<&0; cat <&3 >/dev/null & echo $!; exit 0"));
    ASSERT_TRUE(child);
    UniqueFd input = child->take_stdin();
    UniqueFd out;
    const pid_t grandchild = std::stoi(first_line(*child, out));
    const pid_t guard = started_group_guard_of(static_cast<pid_t>(child->id()));
    ASSERT_GT(guard, 0);
    EXPECT_EQ(child->wait().code, 0);
    EXPECT_TRUE(process_exists(guard)) << "the guard went while the grandchild runs";

    input.reset();
    int ignored = 0;
    ASSERT_EQ(::waitpid(grandchild, &ignored, 0), grandchild);
    c.after(*child);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(guard)))
        << "the guard of an ended group is left until the child is dropped";
  }
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace quorin::process
