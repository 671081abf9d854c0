#include "main/platform/console.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "main/platform/fd_write.hpp"

namespace quorin::console {

namespace {

std::atomic<int> g_out_fd{STDOUT_FILENO};
std::mutex g_write_mutex;

// One write per line so that lines from several threads never interleave. A closed or missing
// stream is ignored: the line is discarded and the program goes on.
void write_line(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard lock(g_write_mutex);
  (void)platform::write_all(fd, line);
}

}  // namespace

void out_line(std::string_view text) { write_line(g_out_fd.load(), text); }
void err_line(std::string_view text) { write_line(STDERR_FILENO, text); }
void redirect_stdout_to_stderr() { g_out_fd.store(STDERR_FILENO); }

}  // namespace quorin::console
