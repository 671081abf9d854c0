/*
 * Runs a tool to its end, feeding it optional input and collecting stdout and stderr separately,
 * and offers helpers for reading the outcome. run_tool spawns the child with pipes, writes the
 * input and closes that pipe, drains both outputs in one poll loop and only then waits for the
 * exit status. The helpers turn the status into text, trim ASCII blanks and pull the first line
 * holding a marker out of the output.
 */
#include "modules/settings/services/local_tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace quorin::settings {

namespace {

// Writes all of input to fd; a reader that went away early (EPIPE) just ends the writing.
void write_all(const process::UniqueFd& fd, std::string_view input) {
  while (!input.empty()) {
    // write may accept only part of the input, so the loop drops what was taken and offers the
    // rest again; an interrupted call is repeated.
    const ssize_t n = ::write(fd.get(), input.data(), input.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    input.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Expected<ToolOutput> run_tool(process::ChildCommand command, std::optional<std::string_view> input) {
  command.stdin_mode = input ? process::Stdio::Piped : process::Stdio::Null;
  command.stdout_mode = process::Stdio::Piped;
  command.stderr_mode = process::Stdio::Piped;
  auto spawned = process::Child::spawn(command);
  if (!spawned) return std::move(spawned).take_error();
  const std::shared_ptr<process::Child>& child = *spawned;

  if (input) {
    // The input is small (a password line); the child reads it before it writes much, so
    // writing it whole before reading cannot stall. Closing the pipe gives the end of file.
    process::UniqueFd in = child->take_stdin();
    write_all(in, *input);
  }

  ToolOutput result;
  process::UniqueFd out = child->take_stdout();
  process::UniqueFd err = child->take_stderr();
  std::array<std::pair<process::UniqueFd*, std::string*>, 2> streams{
      {{&out, &result.out}, {&err, &result.err}}};
  std::array<char, 8192> buffer{};
  // Both pipes are drained together. Reading one to its end first could hang: a child blocks once
  // the other pipe is full, and then never closes the first.
  while (out.valid() || err.valid()) {
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    // Maps a poll slot back to its stream: once stdout is closed, stderr sits in slot 0 although
    // its stream index is 1.
    std::array<std::size_t, 2> which{};
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].first->valid()) {
        fds[count] = pollfd{streams[i].first->get(), POLLIN, 0};
        which[count] = i;
        ++count;
      }
    }
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < count; ++k) {
      // Any event leads to a read, not POLLIN alone: a hang-up may arrive as POLLHUP, and it is
      // the read returning 0 that shows the end of the stream.
      if (fds[k].revents == 0) continue;
      auto& [fd, sink] = streams[which[k]];
      const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
      if (n > 0) {
        sink->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file or a real error closes the descriptor, which takes this stream out of the
        // next round.
        fd->reset();
      }
    }
  }
  result.status = child->wait();
  return result;
}

std::string exit_status_text(const process::ExitStatus& status) {
  if (status.code) {
    const auto code = static_cast<unsigned>(*status.code);
    // A code with the top bit set is printed as unsigned hex: -1 gives "exit code: 0xffffffff",
    // while 3 gives "exit code: 3".
    if ((code & 0x80000000U) != 0) {
      std::array<char, 16> hex{};
      std::snprintf(hex.data(), hex.size(), "0x%x", code);
      return std::string("exit code: ") + hex.data();
    }
    return "exit code: " + std::to_string(*status.code);
  }
  const int number = status.signal.value_or(0);
  // sigabbrev_np leaves out the "SIG" prefix and returns null for a number it does not know;
  // signal 9 reads "signal: 9 (SIGKILL)".
  const char* name = ::sigabbrev_np(number);
  return "signal: " + std::to_string(number) + " (" +
         (name != nullptr ? "SIG" + std::string(name) : "unknown") + ")";
}

// The result is a view into text and must not outlive it; text of blanks alone gives an empty
// view.
std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// Returns its own copy of the line, trimmed: "ok\r\nERROR: x\r\n" with the marker "ERROR:" gives
// "ERROR: x". A last line without a newline is searched too.
std::optional<std::string> first_line_containing(std::string_view text, std::string_view marker) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(marker) != std::string_view::npos) return std::string(trim_ascii(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace quorin::settings
