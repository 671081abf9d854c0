#pragma once
// The kiosk keeps its own git checkout current: a check against the remote, an update to the
// latest remote state followed by the kiosk setup script, and a repair of the runtime
// submodule alone. git and sudo run as child processes with argument vectors, never wait for a
// person (no terminal prompt, standard input closed), and one process-wide lock keeps two of
// these operations from running git on the checkout at the same time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/models/kiosk_records.hpp"
#include "main/result.hpp"
#include "setup/services/setup_layout.hpp"

namespace quorin::setup {

// KESTROVA_KIOSK_UPDATE_REF trimmed; "origin/main" when it is unset, not UTF-8 or blank.
[[nodiscard]] std::string kiosk_update_ref();

// Runs git with the arguments in the folder: success, "Failed to run LABEL: cause" or
// "LABEL failed: details" (git's standard error, else its standard output, trimmed).
[[nodiscard]] Status run_git(const std::vector<std::string>& args, const std::filesystem::path& folder,
                             std::string_view label);
// Runs git with the arguments in the folder and answers its trimmed standard output; on a
// failing exit the details alone, on a failed start "Failed to run git: cause".
[[nodiscard]] Expected<std::string> git_output(const std::vector<std::string>& args,
                                               const std::filesystem::path& folder);

// Fetch, reset to the update reference, submodules, then `sudo -n python3 setup/kiosk/setup.py
// --use-https` in the checkout; each step reported "started" and "success".
[[nodiscard]] Status update_kiosk_checkout(const ProgressCallback& progress);
// Synchronises and checks out the runtime submodule only.
[[nodiscard]] Status repair_kiosk_lerobot(const ProgressCallback& progress);
// Fetches both repositories and compares each HEAD with its remote commit. Fails only when the
// checkout cannot be found; git failures leave values null (the checkout fetch's in `error`).
[[nodiscard]] Expected<KioskUpdateStatus> check_kiosk_updates();

}  // namespace quorin::setup
