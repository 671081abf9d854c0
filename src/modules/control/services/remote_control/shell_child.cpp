#include "modules/control/services/remote_control/shell_child.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "main/platform/console.hpp"
#include "modules/robot/services/robot_service.hpp"
#include "services/directory/text.hpp"
#include "services/process/output_pipeline.hpp"

namespace quorin::remote_control {

namespace {

struct Pipe {
  process::UniqueFd fd;
  ShellEvent::Kind kind;
  std::string partial;
};

// Delivers the complete lines of `pipe.partial`; false once the handler asked to end.
bool deliver_lines(Pipe& pipe, const ShellEventHandler& handler) {
  std::size_t start = 0;
  bool go_on = true;
  for (;;) {
    const auto end = pipe.partial.find('\n', start);
    if (end == std::string::npos) break;
    go_on = handler(ShellEvent{pipe.kind, pipe.partial.substr(start, end - start), {}, {}});
    start = end + 1;
    if (!go_on) break;
  }
  pipe.partial.erase(0, start);
  // A child that never ends a line must not grow memory without bound: deliver it in pieces.
  while (go_on && pipe.partial.size() > process::kMaxLineBytes) {
    go_on = handler(ShellEvent{pipe.kind, pipe.partial.substr(0, process::kMaxLineBytes), {}, {}});
    pipe.partial.erase(0, process::kMaxLineBytes);
  }
  return go_on;
}

void forward(process::Child& child, std::array<Pipe, 2> pipes, const ShellEventHandler& handler) {
  std::vector<char> buffer(process::kReadBufferBytes);
  for (;;) {
    std::array<pollfd, 2> watched{};
    nfds_t count = 0;
    std::array<Pipe*, 2> by_slot{};
    for (auto& pipe : pipes) {
      if (!pipe.fd.valid()) continue;
      watched[count] = pollfd{pipe.fd.get(), POLLIN, 0};
      by_slot[count++] = &pipe;
    }
    if (count == 0) break;
    if (::poll(watched.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      if (!handler(
              ShellEvent{ShellEvent::Kind::Error, "poll failed: " + process::os_error_text(errno), {}, {}}))
        return;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (watched[i].revents == 0) continue;
      Pipe& pipe = *by_slot[i];
      const ssize_t n = ::read(pipe.fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        pipe.partial.append(buffer.data(), static_cast<std::size_t>(n));
        if (!deliver_lines(pipe, handler)) return;
        continue;
      }
      if (n < 0 && !handler(ShellEvent{
                       ShellEvent::Kind::Error, "read failed: " + process::os_error_text(errno), {}, {}}))
        return;
      // The pipe has ended: what is left is its final line.
      if (!pipe.partial.empty() && !handler(ShellEvent{pipe.kind, std::exchange(pipe.partial, {}), {}, {}}))
        return;
      pipe.fd.reset();
    }
  }
  const process::ExitStatus status = child.wait();
  (void)handler(ShellEvent{ShellEvent::Kind::Terminated, {}, status.code, status.signal});
}

}  // namespace

process::Done forward_shell_events(std::shared_ptr<process::Child> child, ShellEventHandler handler) {
  auto group = std::make_shared<process::ThreadGroup>();
  group->add();
  std::array<Pipe, 2> pipes{Pipe{child->take_stdout(), ShellEvent::Kind::Stdout, {}},
                            Pipe{child->take_stderr(), ShellEvent::Kind::Stderr, {}}};
  auto shared_pipes = std::make_shared<std::array<Pipe, 2>>(std::move(pipes));
  if (!process::start_detached(group, [child = std::move(child), shared_pipes, handler = std::move(handler)] {
        forward(*child, std::move(*shared_pipes), handler);
      })) {
    console::err_line("Failed to start output forwarding thread: " + process::os_error_text(EAGAIN));
  }
  group->finish();
  return group->done();
}

std::string optional_number_text(std::optional<int> value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

std::optional<std::string> shown_output_line(std::string_view bytes) {
  std::string line = text::lossy_utf8(bytes);
  const std::string_view trimmed = robot_service::trim_unicode_white_space(line);
  if (trimmed.empty()) return std::nullopt;
  line.resize(static_cast<std::size_t>(trimmed.data() + trimmed.size() - line.data()));
  return line;
}

}  // namespace quorin::remote_control
