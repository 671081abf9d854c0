#pragma once
// Restarting the program in place: the same executable with the same arguments.

#include <string>
#include <vector>

#include "main/result.hpp"

namespace quorin::shell {

// The process's own argument vector, the program path first.
[[nodiscard]] Expected<std::vector<std::string>> own_arguments();

// Replaces the process image with /proc/self/exe and these arguments. Returns only on failure.
[[nodiscard]] Status exec_self(const std::vector<std::string>& args);

}  // namespace quorin::shell
