#pragma once
// The kiosk keeps its own git checkout current: a check against the remote, an update to the
// latest remote state followed by the kiosk setup script, and a repair of the runtime
// submodule alone. Each first proves that the project root is the top of its own checkout (and
// the runtime submodule, once it has been checked out, the top of its own), so that git never
// works on a repository around them, and before every git command that each git folder git may
// use or make (the checkout's, each submodule's below `.git/modules`, each submodule's `.git`)
// is a real folder of this user's inside the checkout, so that git never works on another clone.
// An update records that it runs until its setup step has finished; until then a check answers
// that an update is due, and a second update is refused. git and sudo run as child processes
// with argument vectors; git never waits for a person (no prompt of any kind, standard input closed) nor for
// longer than its time limit, and one process-wide lock keeps two of these operations from
// running git on the checkout at the same time.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/setup_records.hpp"
#include "core/result.hpp"
#include "setup/services/setup_layout.hpp"

namespace quorin::setup {

// How long one git command may run before it is ended and fails.
struct KioskGitLimits {
  std::chrono::milliseconds command{std::chrono::minutes(10)};
  // `git submodule update`, which may clone the runtime anew.
  std::chrono::milliseconds submodule_update{std::chrono::minutes(30)};
};

// KESTROVA_KIOSK_UPDATE_REF trimmed; "origin/main" when it is unset, not UTF-8 or blank.
[[nodiscard]] std::string kiosk_update_ref();

// Whether the reference has a form that git check-ref-format --allow-onelevel admits and does
// not begin with "-": a name of one commit, never a range ("a..b") or an expression ("a^{tree}").
[[nodiscard]] bool is_reference_name(std::string_view reference);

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

// Fetch, reset to the update reference, submodules, then `sudo -n python3 setup/kiosk/setup.py
// --use-https` in the checkout; each step reported "started" and "success".
[[nodiscard]] Status update_kiosk_checkout(const ProgressCallback& progress,
                                           const KioskGitLimits& limits = {});
// Synchronises and checks out the runtime submodule only.
[[nodiscard]] Status repair_kiosk_lerobot(const ProgressCallback& progress,
                                          const KioskGitLimits& limits = {});
// Fetches both repositories and compares each HEAD with its remote commit. Fails only when the
// checkout cannot be found or is not a checkout of its own; git failures leave values null (the
// checkout fetch's in `error`).
[[nodiscard]] Expected<KioskUpdateStatus> check_kiosk_updates(const KioskGitLimits& limits = {});

}  // namespace quorin::setup
