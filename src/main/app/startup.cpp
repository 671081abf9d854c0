#include "main/app/startup.hpp"

#include <pthread.h>

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "core/platform/console.hpp"
#include "core/platform/os_error.hpp"
#include "main/app/context.hpp"
#include "main/app/dispatcher.hpp"
#include "main/app/hooks.hpp"
#include "main/app/self_updater.hpp"
#include "main/app/write_leftovers.hpp"
#include "modules/control/services/communication/session_state.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "modules/control/services/kiosk_control/pairing_state.hpp"
#include "modules/control/services/local_control/teleop_process.hpp"
#include "modules/control/services/remote_control/remote_process.hpp"
#include "services/credentials/credential_store.hpp"

namespace quorin {

namespace {

constexpr std::size_t kStartupStackBytes = 8 * 1024 * 1024;

// "fatal error at src/main/app/startup.cpp:L:C: message"
int fatal(std::string_view message, std::source_location where = std::source_location::current()) {
  std::string_view file = where.file_name();
  if (auto at = file.rfind("src/main/"); at != std::string_view::npos) file.remove_prefix(at);
  std::string line = "fatal error at ";
  line.append(file)
      .append(":")
      .append(std::to_string(where.line()))
      .append(":")
      .append(std::to_string(where.column()))
      .append(": ")
      .append(message);
  platform::err_line(line);
  return kFatalExitStatus;
}

template <class T>
Status manage_new(StateRegistry& states) {
  if (states.manage(std::make_shared<T>())) return {};
  return err("state for type '" + StateRegistry::type_name<T>() + "' is already being managed");
}

// The robot host runs keep what the program knows of the runs it started across its restarts.
template <>
Status manage_new<RobotProcesses>(StateRegistry& states) {
  auto file = ssh_service::run_watch_file();
  if (states.manage(file ? std::make_shared<RobotProcesses>(*file) : std::make_shared<RobotProcesses>()))
    return {};
  return err("state for type '" + StateRegistry::type_name<RobotProcesses>() + "' is already being managed");
}

// The pairing state is made with the tokens persisted by earlier runs, in both modes.
template <>
Status manage_new<KioskPairingState>(StateRegistry& states) {
  if (states.manage(kiosk::load_kiosk_pairing_state())) return {};
  return err("state for type '" + StateRegistry::type_name<KioskPairingState>() +
             "' is already being managed");
}

// The order is part of start-up: each is made at the moment it is registered.
Status register_shared_states(StateRegistry& states) {
  for (auto step :
       {&manage_new<SshSessions>, &manage_new<RobotProcesses>, &manage_new<TeleopProcess>,
        &manage_new<RemoteTeleopProcess>, &manage_new<RemoteInferenceProcess>, &manage_new<KioskHostProcess>,
        &manage_new<KioskPairingState>, &manage_new<credentials::CredentialStore>}) {
    if (auto done = step(states); !done) return done;
  }
  return {};
}

// Waits for a task begun on a thread of its own before the scope it was begun in ends.
struct WaitOnReturn {
  explicit WaitOnReturn(std::shared_future<void> begun) : task(std::move(begun)) {}
  WaitOnReturn(const WaitOnReturn&) = delete;
  WaitOnReturn& operator=(const WaitOnReturn&) = delete;
  ~WaitOnReturn() {
    if (task.valid()) task.wait();
  }
  std::shared_future<void> task;
};

struct ContextJob {
  std::shared_ptr<const AppContext> context;
  std::string failure;
};

void* build_context_thread(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->context = std::make_shared<const AppContext>(build_app_context(embedded_assets()));
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown exception";
  }
  return nullptr;
}

// Context creation runs on a thread of its own with a large stack, not on the main thread's.
Expected<std::shared_ptr<const AppContext>> build_context_on_startup_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kStartupStackBytes);
  ContextJob job;
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return err("unable to create thread with 8MiB stack: " + platform::os_error(rc));
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.context) return err("generated application context failed during creation: " + job.failure);
  return job.context;
}

}  // namespace

bool detect_kiosk_mode(std::span<const char* const> args) {
  for (const char* arg : args) {
    if (arg != nullptr && std::string_view(arg) == "--kiosk") return true;
  }
  return false;
}

int run_program(int argc, char** argv, ShellBuilder& shell) {
  const bool kiosk =
      detect_kiosk_mode(std::span<const char* const>(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0));
  platform::out_line(kiosk ? "kiosk_detected=true" : "kiosk_detected=false");
  if (!shell.claim_instance(kiosk)) return 0;

  for (Facility facility : {Facility::Dialogs, Facility::FileSystem, Facility::ProcessControl,
                            Facility::Opener, Facility::Shell, Facility::Updater}) {
    shell.install(facility);
  }
  shell.exit_hook(&shutdown_app);
  shell.window_event_hook([kiosk](const WindowEvent& event, bool& prevent_close) {
    on_main_window_event(kiosk, event, prevent_close);
  });

  // Before the shared states read their files.
  remove_write_leftovers();
  remove_killed_self_update_leftovers();
  if (auto registered = register_shared_states(shell.states()); !registered) return fatal(registered.error());

  shell.invoke_handler(&invoke_handler);

  auto context = build_context_on_startup_thread();
  if (!context) return fatal(context.error());

  // The database opens while the window and its web process start. The setup hook waits for it,
  // and so does every way out of here, since the open writes into the shell's states.
  const std::shared_future<void> database = begin_database_open(kiosk, shell.states());
  const WaitOnReturn wait_for_database{database};
  shell.setup_hook([kiosk, database](AppHandle& app) { setup_app(kiosk, app, database); });

  auto status = shell.run(std::move(context).value());
  if (!status) return fatal("error while running application: " + status.error());
  return *status;
}

}  // namespace quorin
