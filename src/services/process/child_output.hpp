#pragma once
// Reading a child's standard output and standard error together, the one way every reader of
// both pipes does it: one thread waits on both, so a child that fills one pipe while nobody
// reads it can never stall, and the bytes come in the order they arrive.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "services/process/unique_fd.hpp"

namespace quorin::process {

class Child;

enum class OutputStream { Stdout, Stderr };

// Each answers true to go on reading, false to stop at once; only `bytes` is required.
struct OutputHandler {
  // The bytes of one read.
  std::function<bool(OutputStream, std::string_view bytes)> bytes;
  // The pipe has ended (also after a read error, which ends it likewise).
  std::function<bool(OutputStream)> ended;
  // A failure to wait or read: "poll failed: " or "read failed: " and the system's text. A
  // failure to wait ends the reading.
  std::function<bool(std::string_view text)> failed;
};

// Reads both pipes (either may be empty) until both have ended or a handler has answered false,
// blocking the calling thread; the pipes are closed on return. When `exited` is given and that
// child has ended while a pipe is still open (a process it started holds it), what the pipes
// hold then is taken and the reading ends instead of waiting for that process. When `deadline`
// is given, the reading also ends once it has passed.
void read_child_output(UniqueFd out, UniqueFd err, const OutputHandler& handler, Child* exited = nullptr,
                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

struct CollectedOutput {
  std::string out;  // raw bytes, not yet decoded
  std::string err;
};

// Reads both pipes to their ends (or until `deadline`), each into its own text.
[[nodiscard]] CollectedOutput collect_output(
    UniqueFd out, UniqueFd err, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace quorin::process
