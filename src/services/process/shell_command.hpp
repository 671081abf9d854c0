#pragma once
// Runs one short-lived program to its end and gives back everything it printed.

#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorin::process {

// Starts the program (looked up on PATH when the name has no '/') with the arguments, each
// passed on unchanged, the program's own working folder and environment, and no input. Standard
// output and standard error are read together as they arrive, so a child that fills one pipe
// while we wait on the other can never stall; the collected text is both, in arrival order,
// with line breaks kept and invalid UTF-8 replaced by U+FFFD. The exit code is not part of the
// result: a failing program's output is an answer like any other. Fails only when the program
// cannot be started, with the system's error text. Blocks its thread; no time limit. Output
// still written by a grandchild after the program itself has ended is not waited for.
[[nodiscard]] Expected<std::string> run_shell_command(std::string_view program,
                                                      std::span<const std::string> args);

}  // namespace quorin::process
