#pragma once
// A writer ended in the middle of a write, as a crash or a kill leaves it: the write runs in a
// child process whose files may grow to `limit` bytes only, and the system ends the child
// (SIGXFSZ, no core) at the write that passes the limit, after `limit` bytes reached the file.

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>

namespace quorin::test {

// True when the child was ended that way; false when the write finished, or failed otherwise.
inline bool killed_mid_write(std::size_t limit, const std::function<void()>& write) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const rlimit no_core{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    const rlimit size{limit, limit};
    (void)::setrlimit(RLIMIT_FSIZE, &size);
    (void)::signal(SIGXFSZ, SIG_DFL);
    write();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
}

}  // namespace quorin::test
