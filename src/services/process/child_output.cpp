#include "services/process/child_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "core/platform/os_error.hpp"
#include "services/process/child.hpp"
#include "services/process/line_splitter.hpp"

namespace quorin::process {

namespace {

// How often a reader that was given the child looks whether it has ended.
constexpr int kExitCheckMs = 50;
// The longest single wait of a reader with a deadline.
constexpr std::int64_t kDeadlineCheckMs = 60'000;
// What a reader still takes from the pipes after the child has ended.
constexpr std::size_t kDrainLimitBytes = 4 * 1024 * 1024;

struct Pipe {
  UniqueFd fd;
  OutputStream stream;
};

void make_nonblocking(const UniqueFd& fd) {
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

}  // namespace

void read_child_output(UniqueFd out, UniqueFd err, const OutputHandler& handler, Child* exited,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::array<Pipe, 2> pipes{Pipe{std::move(out), OutputStream::Stdout},
                            Pipe{std::move(err), OutputStream::Stderr}};
  std::vector<char> buffer(kReadBufferBytes);
  auto end_pipe = [&](Pipe& pipe) {
    pipe.fd.reset();
    return !handler.ended || handler.ended(pipe.stream);
  };
  auto end_open_pipes = [&] {
    for (auto& pipe : pipes) {
      if (pipe.fd && !end_pipe(pipe)) return;
    }
  };
  // The child's end wakes the wait at once where the kernel gives a descriptor for it.
  const int exit_fd = exited != nullptr ? exited->exit_fd() : -1;
  bool child_ended = false;
  std::size_t drained = 0;
  for (;;) {
    std::array<pollfd, 3> watched{};
    std::array<Pipe*, 2> by_slot{};
    nfds_t count = 0;
    for (auto& pipe : pipes) {
      if (!pipe.fd) continue;
      watched[count] = pollfd{pipe.fd.get(), POLLIN, 0};
      by_slot[count++] = &pipe;
    }
    if (count == 0) return;
    const nfds_t pipe_count = count;
    const bool watching_exit = exited != nullptr && !child_ended;
    if (watching_exit && exit_fd >= 0) watched[count++] = pollfd{exit_fd, POLLIN, 0};
    // Once the child has ended, only what the pipes hold now is taken.
    int wait_ms = child_ended ? 0 : (watching_exit && exit_fd < 0 ? kExitCheckMs : -1);
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return;
      wait_ms = static_cast<int>(std::min<std::int64_t>(left, wait_ms < 0 ? kDeadlineCheckMs : wait_ms));
    }
    const int ready = ::poll(watched.data(), count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (handler.failed) (void)handler.failed("poll failed: " + platform::os_error(errno));
      return;
    }
    bool read_something = false;
    for (nfds_t i = 0; i < pipe_count; ++i) {
      if (watched[i].revents == 0) continue;
      Pipe& pipe = *by_slot[i];
      const ssize_t n = ::read(pipe.fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        read_something = true;
        if (child_ended) drained += static_cast<std::size_t>(n);
        if (!handler.bytes(pipe.stream, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return;
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0 && handler.failed && !handler.failed("read failed: " + platform::os_error(errno))) return;
      if (!end_pipe(pipe)) return;
    }
    if (child_ended) {
      // The child is gone but something still holds a pipe: what was there has been taken (or
      // a process it left keeps writing without end).
      if (!read_something || drained >= kDrainLimitBytes) {
        end_open_pipes();
        return;
      }
      continue;
    }
    if (!watching_exit) continue;
    const bool may_have_ended = exit_fd >= 0 ? watched[pipe_count].revents != 0 : ready == 0;
    if (may_have_ended && !exited->is_running()) {
      child_ended = true;
      for (auto& pipe : pipes) {
        if (pipe.fd) make_nonblocking(pipe.fd);
      }
    }
  }
}

CollectedOutput collect_output(UniqueFd out, UniqueFd err,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  CollectedOutput collected;
  read_child_output(
      std::move(out), std::move(err),
      OutputHandler{[&](OutputStream stream, std::string_view bytes) {
                      (stream == OutputStream::Stdout ? collected.out : collected.err).append(bytes);
                      return true;
                    },
                    {},
                    {}},
      nullptr, deadline);
  return collected;
}

}  // namespace quorin::process
