#pragma once
// Restarting the program in place: the same executable with the same arguments.

#include <string>
#include <vector>

#include "core/result.hpp"

namespace quorin::shell {

// The process's own argument vector, the program path first.
[[nodiscard]] Expected<std::vector<std::string>> own_arguments();

// Replaces the process image with the program file that this process was started from, and
// these arguments. That is the path, not the running image: after a self-update has swapped a
// new installed tree in, the restart starts the new release. Returns only on failure.
[[nodiscard]] Status exec_self(const std::vector<std::string>& args);

}  // namespace quorin::shell
