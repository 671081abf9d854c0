#pragma once
// Runs one local program to its end with its standard output and standard error kept apart:
// the device scripts, the battery script, the network tools and the installer's tools are read
// that way.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "services/process/child.hpp"

namespace quorin::process {

struct ToolOutput {
  std::string out;  // raw bytes, not yet decoded
  std::string err;
  ExitStatus status;

  [[nodiscard]] bool succeeded() const { return status.code == 0; }
};

// Starts the command with its streams piped (the given input, then end of file, on standard
// input; none when absent), reads both outputs as they arrive and waits for the end. Fails when
// the program cannot be started, with the system's error text, and when a time limit is given
// and the program has not ended within it: its process group then gets TERM and, a few seconds
// later, KILL, and the text is "did not finish within N s and was ended".
// `started`, when given, is called with the child once it runs, before its output is read.
[[nodiscard]] Expected<ToolOutput> run_tool(
    ChildCommand command, std::optional<std::string_view> input = std::nullopt,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
    const std::function<void(const Child&)>& started = {});

// The exit status as the status texts show it: "exit code: 1" (hexadecimal with "0x" when the
// code's highest bit is set), or "signal: 9 (SIGKILL)" for a child that a signal ended.
[[nodiscard]] std::string exit_status_text(const ExitStatus& status);

}  // namespace quorin::process
