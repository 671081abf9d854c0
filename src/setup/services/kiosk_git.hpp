#pragma once
// git as the kiosk's checkout work runs it: a child process with an argument vector that works
// on the folder's own repository and never waits for a person (no prompt of any kind, standard
// input closed) nor for longer than its time limit.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "services/process/child.hpp"
#include "services/process/run_tool.hpp"

namespace quorin::setup {

// How long one git command may run before it is ended and fails.
struct KioskGitLimits {
  std::chrono::milliseconds command{std::chrono::minutes(10)};
  // `git submodule update`, which may clone the runtime anew.
  std::chrono::milliseconds submodule_update{std::chrono::minutes(30)};
};

// The child command for git with the arguments in the folder.
[[nodiscard]] process::ChildCommand git_command(const std::vector<std::string>& args,
                                                const std::filesystem::path& folder);

// Whether process::run_tool's error tells of a program that it ended at its time limit.
[[nodiscard]] bool timed_out(const std::string& error);

// git's standard error, else its standard output, decoded and trimmed.
[[nodiscard]] std::string failure_details(const process::ToolOutput& ran);

// Bytes as text (invalid UTF-8 replaced), trimmed.
[[nodiscard]] std::string decoded(std::string_view bytes);

// Runs git with the arguments in the folder: success, "Failed to run LABEL: cause" or
// "LABEL failed: details" (git's standard error, else its standard output, trimmed; or that it
// did not finish within the time limit).
[[nodiscard]] Status run_git(const std::vector<std::string>& args, const std::filesystem::path& folder,
                             std::string_view label,
                             std::chrono::milliseconds time_limit = KioskGitLimits{}.command);
// Runs git with the arguments in the folder and answers its trimmed standard output; on a
// failing exit the details alone, on a failed start "Failed to run git: cause".
[[nodiscard]] Expected<std::string> git_output(
    const std::vector<std::string>& args, const std::filesystem::path& folder,
    std::chrono::milliseconds time_limit = KioskGitLimits{}.command);

}  // namespace quorin::setup
