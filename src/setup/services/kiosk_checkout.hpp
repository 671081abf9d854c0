#pragma once
// The kiosk keeps its own git checkout current: a check against the remote, an update to the
// latest remote state followed by the kiosk setup script, and a repair of the runtime
// submodule alone. Each first proves the checkout's git folders its own (kiosk_git_folders.hpp)
// and proves them again before every git command. An update records that it runs until its
// setup step has finished; until then a check answers that an update is due, and a second
// update is refused. One process-wide lock keeps two of these operations from running git on
// the checkout at the same time.

#include <string>
#include <string_view>

#include "core/models/setup_records.hpp"
#include "core/result.hpp"
#include "setup/services/kiosk_git.hpp"
#include "setup/services/setup_layout.hpp"

namespace quorin::setup {

// KESTROVA_KIOSK_UPDATE_REF trimmed; "origin/main" when it is unset, not UTF-8 or blank.
[[nodiscard]] std::string kiosk_update_ref();

// Whether the reference has a form that git check-ref-format --allow-onelevel admits and does
// not begin with "-": a name of one commit, never a range ("a..b") or an expression ("a^{tree}").
[[nodiscard]] bool is_reference_name(std::string_view reference);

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
