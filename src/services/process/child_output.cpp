#include "services/process/child_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "main/platform/os_error.hpp"
#include "services/process/child.hpp"
#include "services/process/line_splitter.hpp"

namespace quorin::process {

namespace {

// How often a reader that was given the child looks whether it has ended.
constexpr int kExitCheckMs = 50;
// The longest single wait of a reader with a deadline.
constexpr std::int64_t kDeadlineCheckMs = 60'000;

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
  bool child_ended = false;
  for (;;) {
    std::array<pollfd, 2> watched{};
    std::array<Pipe*, 2> by_slot{};
    nfds_t count = 0;
    for (auto& pipe : pipes) {
      if (!pipe.fd) continue;
      watched[count] = pollfd{pipe.fd.get(), POLLIN, 0};
      by_slot[count++] = &pipe;
    }
    if (count == 0) return;
    int wait_ms = exited != nullptr ? kExitCheckMs : -1;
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
    for (nfds_t i = 0; i < count; ++i) {
      if (watched[i].revents == 0) continue;
      Pipe& pipe = *by_slot[i];
      const ssize_t n = ::read(pipe.fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        if (!handler.bytes(pipe.stream, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return;
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0 && handler.failed && !handler.failed("read failed: " + platform::os_error(errno))) return;
      if (!end_pipe(pipe)) return;
    }
    if (ready == 0 && exited != nullptr && !exited->is_running()) {
      // The child is gone but something still holds a pipe: take what is there now and stop.
      if (child_ended) {
        for (auto& pipe : pipes) {
          if (pipe.fd && !end_pipe(pipe)) return;
        }
        return;
      }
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
