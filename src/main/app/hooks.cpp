#include "main/app/hooks.hpp"

#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/platform/console.hpp"
#include "core/platform/platform.hpp"
#include "database/database.hpp"
#include "migration/src/migrator.hpp"
#include "modules/control/services/communication/ssh_service.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "modules/control/services/kiosk_control/pairing_network.hpp"
#include "modules/control/services/local_control/teleop_process.hpp"
#include "modules/control/services/remote_control/remote_process.hpp"
#include "modules/log/services/command_log_recording.hpp"
#include "modules/log/services/process_exit_log.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/process/table_stop.hpp"

namespace quorin {

namespace {

std::mutex g_kiosk_handle_mutex;
AppHandle* g_kiosk_handle = nullptr;

// The network lives as long as the shared state: it is registered beside it, and its threads
// stop when the registry goes at the end of the program.
Status start_pairing_network(AppHandle& app) {
  auto state = app.states().try_get<KioskPairingState>();
  if (!state) return err("the kiosk pairing state is not managed");
  auto network = kiosk::start_pairing_network(state, &kiosk_app_handle);
  if (!network) return std::move(network).take_error();
  if (*network) (void)app.states().manage(std::move(network).value());
  return {};
}

// The handle is of the app that is shutting down: no request handler may reach it afterwards.
void clear_kiosk_app_handle(const AppHandle& app) {
  std::lock_guard lock(g_kiosk_handle_mutex);
  if (g_kiosk_handle == &app) g_kiosk_handle = nullptr;
}

void set_project_root(bool kiosk) {
  if (kiosk) {
    directory::set_runtime_root(QUORIN_KIOSK_PROJECT_DIR);
  } else if (auto data = platform::app_data_dir()) {
    directory::set_runtime_root(*data);
  }
}

void apply_window_mode(bool kiosk, AppHandle& app) {
  WindowControl* window = app.window("main");
  if (window == nullptr) return;
  // Each setting is sent even when an earlier one failed.
  (void)window->set_fullscreen(kiosk);
  (void)window->set_decorations(!kiosk);
  (void)window->set_resizable(!kiosk);
  (void)window->set_cursor_visible(!kiosk);
}

// Opens the database in the data folder `folder` (read beforehand) and registers its
// DatabaseManager, or reports the failure on standard error and leaves the program without a
// database.
void init_database_task(StateRegistry& states, const Expected<std::filesystem::path>& folder) {
  auto manager = migration::open_database_in(folder);
  if (!manager) {
    platform::err_line("Failed to initialize database: " + manager.error());
    return;
  }
  platform::out_line("Database initialized successfully");
  if (auto closed = command_log_service::close_unwatched_command_logs(*manager->connection()); !closed) {
    platform::err_line("Failed to close the command logs of processes that ended unwatched: " +
                       closed.error());
  }
  (void)states.manage(std::make_shared<db::DatabaseManager>(std::move(manager).value()));
  platform::out_line("Database manager added to app state");
}

}  // namespace

AppHandle* kiosk_app_handle() {
  std::lock_guard lock(g_kiosk_handle_mutex);
  return g_kiosk_handle;
}

bool set_kiosk_app_handle(AppHandle& app) {
  std::lock_guard lock(g_kiosk_handle_mutex);
  if (g_kiosk_handle != nullptr) return false;
  g_kiosk_handle = &app;
  return true;
}

std::shared_future<void> begin_database_open(bool kiosk, StateRegistry& states) {
  set_project_root(kiosk);
  // The folder is read here: the window's start changes the environment while the open runs.
  return std::async(std::launch::async,
                    [&states, folder = db::DatabaseManager::data_folder()] {
                      try {
                        init_database_task(states, folder);
                      } catch (const std::exception& e) {
                        platform::err_line(std::string("Failed to initialize database: ") + e.what());
                      } catch (...) {
                        platform::err_line("Failed to initialize database: unknown error");
                      }
                    })
      .share();
}

void setup_app(bool kiosk, AppHandle& app, std::shared_future<void> database) {
  // The page is served only once the database is open and migrated, or known to have failed.
  if (!database.valid()) database = begin_database_open(kiosk, app.states());
  database.wait();

  apply_window_mode(kiosk, app);

  (void)app.states().manage(std::make_shared<AppMode>(AppMode{kiosk}));

  if (kiosk) {
    (void)set_kiosk_app_handle(app);
    auto started = start_pairing_network(app);
    if (!started) platform::err_line("Failed to start kiosk pairing network: " + started.error());
  }
}

void shutdown_app(AppHandle& app) {
  clear_kiosk_app_handle(app);
  const std::optional<db::SharedConnection> connection =
      db::open_connection(app.states().try_get<db::DatabaseManager>());
  for (process::ChildTable* table :
       {static_cast<process::ChildTable*>(app.states().try_get<TeleopProcess>().get()),
        static_cast<process::ChildTable*>(app.states().try_get<RemoteTeleopProcess>().get()),
        static_cast<process::ChildTable*>(app.states().try_get<RemoteInferenceProcess>().get()),
        static_cast<process::ChildTable*>(app.states().try_get<KioskHostProcess>().get())}) {
    if (table != nullptr)
      process::stop_all_table_children(*table, command_log_service::record_stop(connection));
  }
  // The robot hosts this program started on robots over SSH, the one a start may have left
  // unconfirmed included.
  auto sessions = app.states().try_get<SshSessions>();
  auto robots = app.states().try_get<RobotProcesses>();
  if (sessions && robots) ssh_service::end_recorded_hosts(*sessions, *robots);
}

void on_main_window_event(bool kiosk, const WindowEvent& event, bool& prevent_close) {
  if (kiosk && event.kind == WindowEvent::Kind::CloseRequested) prevent_close = true;
}

}  // namespace quorin
