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

}  // namespace quorin::test
