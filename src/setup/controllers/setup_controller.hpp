#pragma once
// The runtime-installation commands: each runs its body once on the blocking pool and answers
// its result, or "Setup task failed: " and the cause when the job itself fails.

#include "core/handle/app_handle.hpp"
#include "core/models/setup_records.hpp"
#include "core/result.hpp"

namespace quorin::setup_controller {

[[nodiscard]] Expected<SetupStatus> setup_check(AppHandle& app);
// The setup check from the files alone, without the interpreter: quick enough to route by.
[[nodiscard]] Expected<SetupStatus> setup_marker_check(AppHandle& app);
[[nodiscard]] Status setup_run(AppHandle& app, bool force);
[[nodiscard]] Status setup_reset(AppHandle& app);
[[nodiscard]] Expected<SetupStatus> setup_desktop_extras_check(AppHandle& app);
[[nodiscard]] Status setup_desktop_extras_run(AppHandle& app);
[[nodiscard]] Expected<LerobotUpdateStatus> check_lerobot_update(AppHandle& app);

// The kiosk's own checkout; the update and the repair report their steps as
// "kiosk:setup-progress". A job that fails itself gives "Kiosk update check failed: ",
// "Kiosk update task failed: " or "Kiosk repair task failed: " and the cause.
[[nodiscard]] Expected<KioskUpdateStatus> kiosk_update_check(AppHandle& app);
[[nodiscard]] Status kiosk_setup_update(AppHandle& app);
[[nodiscard]] Status kiosk_setup_repair(AppHandle& app);

}  // namespace quorin::setup_controller
