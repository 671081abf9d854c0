#pragma once

// Test bodies run in processes of their own, for tests of what several processes of the program
// do to one file at once.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorin::test {

// Runs `body` in a forked process of its own, which exits 0 when it answers true; its pid.
template <class F>
pid_t in_child(F&& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  return pid;
}

// The exit code of the forked process `pid`, once it has ended (128 + N for signal N, -1 when it
// cannot be waited for).
inline int exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
