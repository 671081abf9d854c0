#include "services/process/shell_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "main/types/utf8.hpp"
#include "services/process/child.hpp"

namespace quorin::process {

namespace {

// One output pipe: bytes are decoded in chunks that end at a line end, so a character split
// across two reads is not mistaken for an invalid one.
struct Stream {
  UniqueFd fd;
  std::string pending;

  void flush_complete(std::string& out) {
    const auto end = pending.find_last_of("\r\n");
    if (end == std::string::npos) return;
    out += utf8::lossy(std::string_view(pending).substr(0, end + 1));
    pending.erase(0, end + 1);
  }
  void flush_all(std::string& out) {
    out += utf8::lossy(pending);
    pending.clear();
  }
  // Reads once; false at the end of the pipe (or on an error, which ends it likewise).
  bool read_once(std::string& out) {
    std::array<char, 8192> buffer{};
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) {
        flush_all(out);
        fd.reset();
        return false;
      }
      pending.append(buffer.data(), static_cast<std::size_t>(n));
      flush_complete(out);
      return true;
    }
  }
};

}  // namespace

Expected<std::string> run_shell_command(std::string_view program, std::span<const std::string> args) {
  ChildCommand command;
  command.program = std::string(program);
  command.args.assign(args.begin(), args.end());
  auto spawned = Child::spawn(command);
  if (!spawned) return std::move(spawned).take_error();
  auto& child = *spawned;

  std::array<Stream, 2> streams{Stream{child->take_stdout(), {}}, Stream{child->take_stderr(), {}}};
  std::string output;
  bool child_ended = false;
  while (streams[0].fd || streams[1].fd) {
    std::array<pollfd, 2> fds{};
    std::array<Stream*, 2> owners{};
    nfds_t count = 0;
    for (auto& s : streams) {
      if (!s.fd) continue;
      fds[count] = pollfd{s.fd.get(), POLLIN, 0};
      owners[count] = &s;
      ++count;
    }
    // The time-out only matters when a grandchild keeps a pipe open after the child ended.
    const int ready = ::poll(fds.data(), count, 50);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents != 0) owners[i]->read_once(output);
    }
    if (ready == 0 && !child->is_running()) {
      if (child_ended) break;
      // The child is gone but something still holds a pipe: take what is there now and stop.
      child_ended = true;
      for (auto& s : streams) {
        if (s.fd) ::fcntl(s.fd.get(), F_SETFL, ::fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);
      }
    }
  }
  for (auto& s : streams) s.flush_all(output);
  (void)child->wait();
  return output;
}

}  // namespace quorin::process
