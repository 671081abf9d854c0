#include "modules/control/services/remote_control/shell_child.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

#include "core/platform/console.hpp"
#include "core/platform/os_error.hpp"
#include "core/types/utf8.hpp"
#include "services/process/child_output.hpp"
#include "services/process/line_splitter.hpp"

namespace quorin::remote_control {

namespace {

// How long what an ended child left in its process group has to end after SIGTERM.
constexpr std::chrono::milliseconds kLeftOverGrace{1000};

void forward(process::Child& child, process::UniqueFd out, process::UniqueFd err,
             const ShellEventHandler& handler) {
  std::array<process::LineSplitter, 2> splitters;
  auto kind_of = [](process::OutputStream stream) {
    return stream == process::OutputStream::Stdout ? ShellEvent::Kind::Stdout : ShellEvent::Kind::Stderr;
  };
  auto deliver_to = [&](process::OutputStream stream) {
    return [&handler, kind = kind_of(stream)](std::string_view line) {
      return handler(ShellEvent{kind, std::string(line), {}, {}});
    };
  };
  auto splitter_of = [&](process::OutputStream stream) -> process::LineSplitter& {
    return splitters[stream == process::OutputStream::Stdout ? 0 : 1];
  };
  bool go_on = true;
  process::OutputHandler reader;
  reader.bytes = [&](process::OutputStream stream, std::string_view bytes) {
    return go_on = splitter_of(stream).feed(bytes, deliver_to(stream));
  };
  // The pipe has ended: what is left is its final line.
  reader.ended = [&](process::OutputStream stream) {
    return go_on = splitter_of(stream).finish(deliver_to(stream));
  };
  reader.failed = [&](std::string_view text) {
    return go_on = handler(ShellEvent{ShellEvent::Kind::Error, std::string(text), {}, {}});
  };
  // The reading ends with the child itself: a process that it started and left running may
  // hold the pipes for as long as it likes.
  process::read_child_output(std::move(out), std::move(err), reader, &child);
  if (!go_on) return;
  const process::ExitStatus status = child.wait();
  // What the child left running would go on driving the robot with nothing left to stop it: it
  // ends with the child, before the child's end is reported. A stop ends the group itself.
  if (!child.stop_flag()->is_requested()) (void)child.terminate_tree(kLeftOverGrace);
  (void)handler(ShellEvent{ShellEvent::Kind::Terminated, {}, status.code, status.signal});
}

}  // namespace

process::Done forward_shell_events(std::shared_ptr<process::Child> child, ShellEventHandler handler) {
  auto group = std::make_shared<process::ThreadGroup>();
  group->add();
  auto pipes = std::make_shared<std::array<process::UniqueFd, 2>>(
      std::array<process::UniqueFd, 2>{child->take_stdout(), child->take_stderr()});
  if (!process::start_detached(group, [child = std::move(child), pipes, handler = std::move(handler)] {
        forward(*child, std::move((*pipes)[0]), std::move((*pipes)[1]), handler);
      })) {
    platform::err_line("Failed to start output forwarding thread: " + platform::os_error(EAGAIN));
  }
  group->finish();
  return group->done();
}

std::string optional_number_text(std::optional<int> value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

std::optional<std::string> shown_output_line(std::string_view bytes) {
  std::string line = utf8::lossy(bytes);
  const std::string_view trimmed = utf8::trim_white_space(line);
  if (trimmed.empty()) return std::nullopt;
  line.resize(static_cast<std::size_t>(trimmed.data() + trimmed.size() - line.data()));
  return line;
}

}  // namespace quorin::remote_control
