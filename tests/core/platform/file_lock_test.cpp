// The lock that the program's processes share over a file they read, change and write: real
// processes side by side, a holder killed with the lock, and odd files in the lock file's place.

#include "core/platform/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/whole_file.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/own_file.hpp"
#include "support/temp_folder.hpp"

namespace quorin::platform {
namespace {

using test::read_own_file;

namespace fs = std::filesystem;

using test::exit_code;
using test::in_child;
using test::TempFolder;

// Twenty processes each add one to a counter file, many times, by reading it, adding and
// replacing it whole: under the lock no addition is lost; the lock file is all that is left
// beside the counter.
TEST(FileLockTest, TwentyWritersInProcessesOfTheirOwnLoseNoChange) {
  TempFolder temp;
  const fs::path counter = temp.path() / "data" / "counter";
  constexpr int kWriters = 20;
  constexpr int kRounds = 25;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(in_child([&] {
      for (int round = 0; round < kRounds; ++round) {
        FileLock lock;
        if (lock.lock(counter) != 0) return false;
        std::string text;
        const int read = read_own_file(counter, text);
        if (read != 0 && read != ENOENT) return false;
        const int value = text.empty() ? 0 : std::stoi(text);
        if (replace_file_contents(counter, std::to_string(value + 1)) != 0) return false;
      }
      return true;
    }));
  }
  for (const pid_t pid : writers) EXPECT_EQ(exit_code(pid), 0);
  EXPECT_EQ(test::slurp(counter), std::to_string(kWriters * kRounds));
  EXPECT_EQ(test::names_in(counter.parent_path()), (std::vector<std::string>{".counter.lock", "counter"}));
  EXPECT_EQ(fs::status(FileLock::lock_file_of(counter)).permissions(), fs::perms(0600));
}

// A holder in another process keeps a second one waiting until it lets go; a holder that is
// killed while it holds the lock lets go by its end.
TEST(FileLockTest, TheLockWaitsForItsHolderAndIsFreedWhenTheHolderIsKilled) {
  TempFolder temp;
  const fs::path file = temp.path() / "notes.json";
  for (const bool killed : {false, true}) {
    int held[2], release[2], taken[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    ASSERT_EQ(::pipe(taken), 0);
    const pid_t holder = in_child([&] {
      FileLock lock;
      if (lock.lock(file) != 0) return false;
      char c = 1;
      (void)!::write(held[1], &c, 1);
      // Holds the lock until the test lets it go (or kills it).
      (void)!::read(release[0], &c, 1);
      return true;
    });
    char c = 0;
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    const pid_t waiter = in_child([&] {
      FileLock lock;
      if (lock.lock(file) != 0) return false;
      char got = 1;
      return ::write(taken[1], &got, 1) == 1;
    });
    ::close(taken[1]);
    // The waiter has not got the lock while the holder has it (looked at without waiting).
    pollfd ready{taken[0], POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 0);
    if (killed) {
      ::kill(holder, SIGKILL);
    } else {
      ASSERT_EQ(::write(release[1], &c, 1), 1);
    }
    ASSERT_EQ(::read(taken[0], &c, 1), 1) << "the waiter gets the lock";
    EXPECT_EQ(exit_code(waiter), 0);
    EXPECT_EQ(exit_code(holder), killed ? 128 + SIGKILL : 0);
    for (int* pair : {held, release}) {
      ::close(pair[0]);
      ::close(pair[1]);
    }
    ::close(taken[0]);
  }
}

// A lock file that is a link is not followed (its target is never created, opened or locked),
// and one that is a FIFO or a folder is refused without waiting on it.
TEST(FileLockTest, ALockFileThatIsNotARegularFileIsRefused) {
  TempFolder temp;
  const fs::path outside = temp.path() / "outside";
  const fs::path file = temp.path() / "data" / "credentials.json";
  fs::create_directories(file.parent_path());
  const fs::path lock_file = FileLock::lock_file_of(file);
  EXPECT_EQ(lock_file, file.parent_path() / ".credentials.json.lock");
  struct Case {
    const char* what;
    void (*make)(const fs::path& at, const fs::path& outside);
    int error;
  } cases[] = {
      {"link to a missing file", [](const fs::path& at, const fs::path& to) { fs::create_symlink(to, at); },
       ELOOP},
      {"link to a file",
       [](const fs::path& at, const fs::path& to) {
         std::ofstream(to) << "x";
         fs::create_symlink(to, at);
       },
       ELOOP},
      {"FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       kNotRegularFile},
      {"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, kNotRegularFile},
  };
  for (const auto& c : cases) {
    fs::remove_all(lock_file);
    fs::remove_all(outside);
    c.make(lock_file, outside);
    FileLock lock;
    EXPECT_EQ(lock.lock(file), c.error) << c.what;
    EXPECT_FALSE(lock.held()) << c.what;
    EXPECT_EQ(fs::exists(outside), std::string(c.what) == "link to a file") << c.what;
  }
}

// A holder that is stopped with the lock keeps a waiter only for the wait's bound: the waiter is
// told that the lock is held and by which process, and the lock it gave up on is never taken for
// it later (a third process gets it once the holder has ended, and so does a waiter of the same
// process as the one that gave up).
TEST(FileLockTest, AStoppedHolderKeepsAWaiterOnlyForTheBoundAndIsNamed) {
  TempFolder temp;
  const fs::path file = temp.path() / "credentials.json";
  FileLock held;
  const pid_t holder = test::stopped_holding([&] { return held.lock(file) == 0; });
  ASSERT_GT(holder, 0);
  // Another process that asks once the holder has ended (forked before the waits below, as the
  // program's own children are started apart from them).
  test::StartGate gate;
  ASSERT_TRUE(gate.ready());
  const pid_t third = in_child([&] {
    gate.wait();
    FileLock lock;
    return lock.lock(file) == 0 && lock.held();
  });
  for (int attempt = 0; attempt < 3; ++attempt) {
    FileLock lock;
    EXPECT_EQ(lock.lock(file, std::chrono::milliseconds(200)), kLockHeld);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock.holder(), holder);
  }
  EXPECT_EQ(
      FileLock::held_text("the credential file", holder),
      "another Quorin Studio process (pid " + std::to_string(holder) +
          ") is writing the credential file and did not finish within 5 s; try again once it has finished");
  ::kill(holder, SIGKILL);
  EXPECT_EQ(exit_code(holder), 128 + SIGKILL);
  // The waits given up above end in the kernel once the holder is gone and give the lock up.
  gate.open();
  EXPECT_EQ(exit_code(third), 0);
  FileLock again;
  EXPECT_EQ(again.lock(file), 0);
}

// The number of this process's threads.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Many waits given up on one stopped holder leave one thread of this process waiting for that
// lock file, not one each; once the holder ends, callers waiting at once each get the lock in
// turn, never two together, and the thread left behind gives it up.
TEST(FileLockTest, WaitsGivenUpOnOneStoppedHolderLeaveOneThreadBehind) {
  TempFolder temp;
  const fs::path file = temp.path() / "credentials.json";
  FileLock held;
  const pid_t holder = test::stopped_holding([&] { return held.lock(file) == 0; });
  ASSERT_GT(holder, 0);
  const std::size_t before = thread_count();
  for (int attempt = 0; attempt < 64; ++attempt) {
    FileLock lock;
    ASSERT_EQ(lock.lock(file, std::chrono::milliseconds(1)), kLockHeld);
    EXPECT_EQ(lock.holder(), holder);
  }
  EXPECT_LE(thread_count(), before + 1);
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
  std::atomic<int> got = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      FileLock lock;
      if (lock.lock(file, std::chrono::minutes(5)) != 0) return;
      if (inside.fetch_add(1) != 0) ++overlaps;
      ++got;
      inside.fetch_sub(1);
    });
  }
  ::kill(holder, SIGKILL);
  EXPECT_EQ(exit_code(holder), 128 + SIGKILL);
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(got.load(), 8);
  EXPECT_EQ(overlaps.load(), 0);
  FileLock again;
  EXPECT_EQ(again.lock(file), 0);
}

}  // namespace
}  // namespace quorin::platform
