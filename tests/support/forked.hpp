#pragma once

// Test bodies run in processes of their own, for tests of what several processes of the program
// do to one file at once.

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quorin::test {

// Runs `body` in a forked process of its own, which exits 0 when it answers true; its pid.
template <class F>
pid_t in_child(F&& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  return pid;
}

// A forked process that runs `take` (which takes a lock, say) and then stops itself (SIGSTOP)
// with what it took still held, as a program stopped in the middle of a change; its pid once it
// holds it, or -1 when `take` answered false. The test ends it (SIGKILL) and waits for it.
template <class F>
pid_t stopped_holding(F&& take) {
  int held[2];
  if (::pipe(held) != 0) return -1;
  const pid_t pid = in_child([&] {
    const char took = take() ? 1 : 0;
    (void)!::write(held[1], &took, 1);
    if (took == 1) ::raise(SIGSTOP);
    return took == 1;
  });
  char took = 0;
  const bool holds = ::read(held[0], &took, 1) == 1 && took == 1;
  ::close(held[0]);
  ::close(held[1]);
  return holds ? pid : -1;
}

// The exit code of the forked process `pid`, once it has ended (128 + N for signal N, -1 when it
// cannot be waited for).
inline int exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether the forked process `pid` has ended, without taking its exit code.
inline bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Polls until the forked process `pid` has ended or `reached()` holds (a state of another
// process, such as a wait for a lock); whether it ended first.
template <class F>
bool ends_before(pid_t pid, F&& reached) {
  for (;;) {
    if (has_ended(pid)) return true;
    if (reached()) return false;
    (void)::usleep(1000);
  }
}

// Whether a process waits for the flock of the file `lock`, as /proc/locks shows a waiter.
inline bool someone_waits_for_lock(const std::filesystem::path& lock) {
  struct stat info {};
  if (::stat(lock.c_str(), &info) != 0) return false;
  const std::string inode = ":" + std::to_string(info.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// A gate that holds forked processes until the test opens it, so that they start at once: each
// child waits on it first thing, and open() lets them all go.
class StartGate {
 public:
  StartGate() { ready_ = ::pipe(fds_) == 0; }
  ~StartGate() { open(); }
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  // In a child: returns once the gate is open.
  void wait() const {
    ::close(fds_[1]);
    char c = 0;
    (void)!::read(fds_[0], &c, 1);
  }
  // In the test: every child waiting or still to wait goes on.
  void open() {
    if (!ready_) return;
    ::close(fds_[0]);
    ::close(fds_[1]);
    ready_ = false;
  }

 private:
  int fds_[2]{-1, -1};
  bool ready_ = false;
};

}  // namespace quorin::test
