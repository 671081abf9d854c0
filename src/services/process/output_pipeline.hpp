#pragma once
// The output pipeline of a child started directly: one reader thread per output pipe hands every
// line to up to three sinks, "stream" (an event to the page), "file" (a rotating log file) and
// "terminal" (the program's standard output or error), each on its own thread behind an
// unbounded channel, so a slow sink never holds back the child or the other sinks.
//
// Lines: the bytes up to "\n", that "\n" and one "\r" directly before it removed; the bytes
// after the last "\n" form a final line. A line that is not UTF-8 is passed on with each
// invalid sequence replaced by U+FFFD; a line longer than kMaxLineBytes is passed on in pieces
// of at most that size (cut between characters), so a child that never ends a line cannot
// grow memory without bound.

#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "main/handle/app_handle.hpp"
#include "services/process/done.hpp"
#include "services/process/stop_flag.hpp"
#include "services/process/unique_fd.hpp"

namespace quorin::process {

inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
// One read takes up to this much of the pipe: with many short lines the per-read cost, not the
// per-line work, would otherwise bound the throughput.
inline constexpr std::size_t kReadBufferBytes = 64 * 1024;

// The routing of one pipe.
struct OutputSinkConfig {
  // Lines appear as "[" prefix "] " line in the stream and terminal sinks, and with " [" prefix
  // "] " between timestamp and line in the file sink.
  std::optional<std::string> prefix;
  // Enables the stream sink, emitting each line under this event name as a JSON string.
  std::optional<std::string> stream_event;
  // Enables the file sink, appending to this log file with size rotation.
  std::optional<std::string> file_path;
  // Enables the terminal sink, on standard error when is_stderr, else standard output.
  bool terminal = false;
  bool is_stderr = false;
};

// Starts the reader and sink threads for one pipe and returns at once; the pipeline owns the
// pipe from then on; the result turns ready when all its threads have finished. An empty pipe starts nothing.
// `app` must outlive the pipeline (the program's handle lives as long as the process). Failures are printed
// on standard error, never reported to the caller.
Done spawn_output_pipeline(UniqueFd pipe, AppHandle& app, SharedStopFlag stop, OutputSinkConfig config);

// Reads the pipe to its end on a thread of its own; get() on the result joins it and gives
// every byte read (those read before a read error, if one happens).
[[nodiscard]] std::future<std::string> pipe_drain_thread(UniqueFd pipe);

}  // namespace quorin::process
