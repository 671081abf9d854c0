#include "setup/controllers/setup_controller.hpp"

#include <exception>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "core/handle/events.hpp"
#include "setup/services/desktop_extras.hpp"
#include "setup/services/kiosk_checkout.hpp"
#include "setup/services/runtime_installer.hpp"
#include "setup/services/setup_layout.hpp"
#include "setup/services/update_manifest.hpp"

namespace quorin::setup_controller {

namespace {

constexpr std::string_view kTaskFailed = "Setup task failed: ";

// Runs body on the blocking pool and waits for its result. The async worker that runs the
// command waits here for the whole of an installation (the worker pool adds a thread while every
// worker is busy); the event loop is never held. A body that throws, or a job that the runtime
// drops unrun, answers failed_prefix and the cause.
template <class R, class F>
R on_blocking_pool(AppHandle& app, F body, std::string_view failed_prefix = kTaskFailed) {
  auto job = std::make_shared<std::promise<R>>();
  auto finished = job->get_future();
  const std::string prefix(failed_prefix);
  // Only the job holds the promise: a job that the runtime drops unrun breaks it.
  app.runtime().spawn_blocking([job = std::move(job), body = std::move(body), prefix]() mutable {
    try {
      job->set_value(body());
    } catch (const std::exception& failure) {
      job->set_value(err(prefix + failure.what()));
    } catch (...) {
      job->set_value(err(prefix + "the job ended abnormally"));
    }
  });
  try {
    return finished.get();
  } catch (const std::future_error& dropped) {
    return err(prefix + dropped.what());
  }
}

// Emits each report as the event.
setup::ProgressCallback emit_progress(AppHandle& app, events::Event<events::ProgressKeys> event) {
  return [&app, event](const SetupProgress& report) { app.emit(event, report); };
}

setup::ProgressCallback emit_setup_progress(AppHandle& app) {
  return emit_progress(app, events::kSetupProgress);
}

}  // namespace

Expected<SetupStatus> setup_check(AppHandle& app) {
  return on_blocking_pool<Expected<SetupStatus>>(app, [] { return setup::check_lerobot_setup(); });
}

Expected<SetupStatus> setup_marker_check(AppHandle& app) {
  return on_blocking_pool<Expected<SetupStatus>>(app, [] { return setup::check_lerobot_setup_files(); });
}

Status setup_run(AppHandle& app, bool force) {
  return on_blocking_pool<Status>(app, [&app, force]() -> Status {
    auto lock = setup::SetupRunLock::try_acquire();
    if (!lock) return std::move(lock).take_error();
    return setup::run_lerobot_setup(force, emit_setup_progress(app));
  });
}

Status setup_reset(AppHandle& app) {
  return on_blocking_pool<Status>(app, [&app]() -> Status {
    auto lock = setup::SetupRunLock::try_acquire();
    if (!lock) return std::move(lock).take_error();
    return setup::reset_lerobot_runtime(emit_setup_progress(app));
  });
}

Expected<SetupStatus> setup_desktop_extras_check(AppHandle& app) {
  return on_blocking_pool<Expected<SetupStatus>>(app, [] { return setup::check_desktop_extras(); });
}

Status setup_desktop_extras_run(AppHandle& app) {
  return on_blocking_pool<Status>(app, [&app]() -> Status {
    auto lock = setup::SetupRunLock::try_acquire();
    if (!lock) return std::move(lock).take_error();
    return setup::install_desktop_extras(emit_progress(app, events::kSetupDesktopExtrasProgress));
  });
}

Expected<LerobotUpdateStatus> check_lerobot_update(AppHandle& app) {
  return on_blocking_pool<Expected<LerobotUpdateStatus>>(app, [] { return setup::check_lerobot_commit(); });
}

Expected<KioskUpdateStatus> kiosk_update_check(AppHandle& app) {
  return on_blocking_pool<Expected<KioskUpdateStatus>>(
      app, [] { return setup::check_kiosk_updates(); }, "Kiosk update check failed: ");
}

Status kiosk_setup_update(AppHandle& app) {
  return on_blocking_pool<Status>(
      app, [&app] { return setup::update_kiosk_checkout(emit_progress(app, events::kKioskSetupProgress)); },
      "Kiosk update task failed: ");
}

Status kiosk_setup_repair(AppHandle& app) {
  return on_blocking_pool<Status>(
      app, [&app] { return setup::repair_kiosk_lerobot(emit_progress(app, events::kKioskSetupProgress)); },
      "Kiosk repair task failed: ");
}

}  // namespace quorin::setup_controller
