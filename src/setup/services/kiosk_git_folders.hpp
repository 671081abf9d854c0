#pragma once
// The proof that git, started in the kiosk's checkout, works on that checkout's own repositories
// and on nothing else: the checkout and its runtime submodule are each the top of their own
// checkout, and every git folder that a git command may use or make there (the checkout's
// `.git`, each submodule's repository below `.git/modules`, each submodule's `.git`) is a real
// folder of this user's inside the checkout.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "setup/services/kiosk_git.hpp"

namespace quorin::setup {

// Whether path lies strictly below folder, compared part by part.
[[nodiscard]] bool lies_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// The checkout resolved, once it and its runtime submodule (the folder `submodule` below it,
// where one has been checked out) are each the top of their own checkout with their own
// repository.
[[nodiscard]] Expected<std::filesystem::path> own_checkout(const std::filesystem::path& root,
                                                           const std::filesystem::path& submodule,
                                                           const KioskGitLimits& limits);

// Proves every git folder that a git command in the checkout may use or make: the checkout's
// ".git" and all it holds (".git/modules" with every submodule's repository among it), each
// submodule's ".git" naming its own repository there, and the folders on the way to each
// submodule. Run before every git command, as git may have made or moved one meanwhile.
[[nodiscard]] Status check_git_folders(const std::filesystem::path& checkout, const KioskGitLimits& limits);

// Refuses by name a mount point anywhere below the checkout (an absolute path without links), as
// this process's mount table shows it; a table that cannot be read refuses too.
[[nodiscard]] Status prove_no_mount_below(const std::filesystem::path& checkout);

// git in the checkout once its git folders are proven, in a mount namespace of its own (no mount
// made after the proof reaches it); refused when a mount lies below the checkout once it ended.
[[nodiscard]] Status proven_git(const std::filesystem::path& checkout, const std::vector<std::string>& args,
                                const std::filesystem::path& folder, std::string_view label,
                                std::chrono::milliseconds time_limit, const KioskGitLimits& limits);

}  // namespace quorin::setup
