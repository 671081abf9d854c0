#pragma once
// The output pipeline of a child started directly: one reader thread per output pipe hands every
// line to up to three sinks, "stream" (an event to the page), "file" (a rotating log file) and
// "terminal" (the program's standard output or error), each on its own thread behind an
// unbounded channel, so a slow sink never holds back the child or the other sinks.
//
// Lines are cut as line_splitter.hpp says; a line that is not UTF-8 is passed on with each
// invalid sequence replaced by U+FFFD.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/handle/app_handle.hpp"
#include "services/process/done.hpp"
#include "services/process/line_splitter.hpp"
#include "services/process/stop_flag.hpp"
#include "services/process/unique_fd.hpp"

namespace quorin::process {

// The routing of one pipe.
struct OutputSinkConfig {
  // Lines appear as "[" prefix "] " line in the stream and terminal sinks, and with " [" prefix
  // "] " between timestamp and line in the file sink.
  std::optional<std::string> prefix;
  // Enables the stream sink, emitting each line as this event.
  std::optional<events::Event<events::Text>> stream_event;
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

}  // namespace quorin::process
