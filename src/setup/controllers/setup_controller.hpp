#pragma once
// The runtime-installation commands: each runs its body once on the blocking pool and answers
// its result, or "Setup task failed: " and the cause when the job itself fails.

#include "main/handle/app_handle.hpp"
#include "main/models/kiosk_records.hpp"
#include "main/result.hpp"

namespace quorin::setup_controller {

[[nodiscard]] Expected<SetupStatus> setup_check(AppHandle& app);
[[nodiscard]] Status setup_run(AppHandle& app, bool force);
[[nodiscard]] Status setup_reset(AppHandle& app);
[[nodiscard]] Expected<SetupStatus> setup_desktop_extras_check(AppHandle& app);
[[nodiscard]] Status setup_desktop_extras_run(AppHandle& app);
[[nodiscard]] Expected<LerobotUpdateStatus> check_lerobot_update(AppHandle& app);

}  // namespace quorin::setup_controller
