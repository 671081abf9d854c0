#pragma once
// Small fixtures shared by the child-process tests: the recording application handle (tasks run
// inline), a capture of the program's standard output or error, and counts
// of this process's open descriptors and threads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/handle/app_handle.hpp"
#include "services/process/child.hpp"
#include "support/recording_app.hpp"
#include "support/temp_folder.hpp"

namespace quorin::process::testing {

using testing_support::InlineRuntime;
using testing_support::RecordingApp;
using testing_support::SentEvent;

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Sends descriptor `fd` (1 or 2) into a temporary file until text() is called or the capture ends.
// Each test runs in a process of its own, so redirecting the program's stream is safe here.
class StreamCapture {
 public:
  explicit StreamCapture(int fd) : fd_(fd) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorin-capture-XXXXXX").string();
    file_ = ::mkstemp(pattern.data());
    path_ = pattern;
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~StreamCapture() {
    restore();
    std::filesystem::remove(path_);
  }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  // Restores the stream and gives what was written to it.
  std::string text() {
    restore();
    return read_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(file_);
    saved_ = -1;
  }
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::filesystem::path path_;
};

inline std::size_t count_entries(const char* folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}
inline std::size_t open_fd_count() { return count_entries("/proc/self/fd"); }
inline std::size_t thread_count() { return count_entries("/proc/self/task"); }

// Polls `condition` until it holds or the time-out passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

inline bool process_exists(pid_t pid) {
  // A zombie still answers kill(0); its state letter in /proc tells it apart.
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The process id of the guard that ends the group `group` with the program (a shell whose last
// two arguments are "quorin-group-guard" and the group's id), or -1 when none is listed.
inline pid_t group_guard_of(pid_t group) {
  const std::string wanted = std::string("quorin-group-guard") + '\0' + std::to_string(group) + '\0';
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string arguments = read_file(it->path() / "cmdline");
    if (arguments.size() >= wanted.size() && arguments.ends_with(wanted)) return std::stoi(name);
  }
  return -1;
}

// group_guard_of for a guard that has just been started: the system lists a new program's
// arguments only a moment after the exec has returned to its parent, so this waits until they
// are listed (or the time-out has passed, when it gives -1).
inline pid_t started_group_guard_of(pid_t group) {
  pid_t guard = -1;
  (void)eventually([&] { return (guard = group_guard_of(group)) > 0; }, std::chrono::seconds(60));
  return guard;
}

// Waits, woken by the system, until the process (a child of any process) has ended; false when
// it still runs after the time-out, which only ends a test that would otherwise hang.
inline bool wait_for_end(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(fd);
  return ready > 0;
}

// A child of `program -c code` (an interpreter given its code inline), or null (and a failed
// expectation) when it cannot start.
inline std::shared_ptr<Child> start_inline(const std::string& program, const std::string& code) {
  ChildCommand c;
  c.program = program;
  c.args = {"-c", code};
  auto child = Child::spawn(c);
  EXPECT_TRUE(child.ok());
  return child.ok() ? *child : nullptr;
}

// A python3 child running `code`.
inline std::shared_ptr<Child> start_python(const std::string& code) { return start_inline("python3", code); }

// A shell child running `script`.
inline std::shared_ptr<Child> start_sh(const std::string& script) { return start_inline("sh", script); }

// A fresh temporary folder, removed with its contents at the end.
using TempDir = test::TempFolder;

}  // namespace quorin::process::testing
