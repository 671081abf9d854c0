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

// The child command for git with the arguments in the folder, git working on the checkout at
// `root` (an absolute path without links). git starts in a mount namespace of its own whose mounts
// no mount made elsewhere afterwards joins: a bind mount placed in the checkout after the last look
// at the mount table is never seen by git. Before git starts, that namespace's table is read once
// more: a mount point strictly below `root` ends the run with kMountBelowExit, and git does not
// run.
[[nodiscard]] process::ChildCommand git_command(const std::vector<std::string>& args,
                                                const std::filesystem::path& folder,
                                                const std::filesystem::path& root);
inline constexpr int kMountBelowExit = 97;
// The error of run_git and git_output when git did not start for a mount below the root.
inline constexpr std::string_view kMountBelowText = "a mount point appeared below it before git started";

// Whether process::run_tool's error tells of a program that it ended at its time limit.
[[nodiscard]] bool timed_out(const std::string& error);

// git's standard error, else its standard output, decoded and trimmed.
[[nodiscard]] std::string failure_details(const process::ToolOutput& ran);

// Bytes as text (invalid UTF-8 replaced), trimmed.
[[nodiscard]] std::string decoded(std::string_view bytes);

// Runs git_command(args, folder, root): success, "Failed to run LABEL: cause", kMountBelowText
// or "LABEL failed: details" (git's standard error, else its standard output, trimmed; or that it
// did not finish within the time limit).
[[nodiscard]] Status run_git(const std::vector<std::string>& args, const std::filesystem::path& folder,
                             const std::filesystem::path& root, std::string_view label,
                             std::chrono::milliseconds time_limit = KioskGitLimits{}.command);
// Runs git_command(args, folder, root) and answers its trimmed standard output; on a failing exit
// the details alone (kMountBelowText for a mount below the root), on a failed start "Failed to
// run git: cause".
[[nodiscard]] Expected<std::string> git_output(
    const std::vector<std::string>& args, const std::filesystem::path& folder,
    const std::filesystem::path& root, std::chrono::milliseconds time_limit = KioskGitLimits{}.command);

}  // namespace quorin::setup
