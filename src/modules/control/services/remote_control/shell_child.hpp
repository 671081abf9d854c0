#pragma once
// A child whose output arrives as a stream of events, one at a time and in the order the child
// wrote it: a line of standard output or standard error, and once the child has ended (even
// while a process it started still holds its pipes), one termination event with the child's exit
// code or signal; what the child left in its process group is ended before that event. The remote
// teleoperation and inference children are started this way; their handlers turn the events into page events.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "services/process/child.hpp"
#include "services/process/done.hpp"

namespace quorin::remote_control {

struct ShellEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind = Kind::Stdout;
  std::string bytes;  // a line without its "\n" (Stdout, Stderr) or the error text (Error)
  std::optional<int> code;
  std::optional<int> signal;
};

// Answers false to end the stream early; no later event is delivered.
using ShellEventHandler = std::function<bool(const ShellEvent&)>;

// Starts delivering the child's output to `handler` on a thread of its own and returns at once;
// the thread owns the child's output pipes. The result turns ready once the thread has ended.
process::Done forward_shell_events(std::shared_ptr<process::Child> child, ShellEventHandler handler);

// "Some(N)" or "None", as termination lines show a code or a signal.
[[nodiscard]] std::string optional_number_text(std::optional<int> value);

// The line as output handlers show it: lossy UTF-8 with its trailing Unicode white space
// removed (leading white space stays); none when nothing is left.
[[nodiscard]] std::optional<std::string> shown_output_line(std::string_view bytes);

}  // namespace quorin::remote_control
