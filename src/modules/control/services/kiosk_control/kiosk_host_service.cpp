#include "modules/control/services/kiosk_control/kiosk_host_service.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "core/handle/events.hpp"
#include "core/json/json.hpp"
#include "core/platform/console.hpp"
#include "core/platform/platform.hpp"
#include "core/types/utf8.hpp"
#include "database/database.hpp"
#include "database/entities/robot.hpp"
#include "modules/control/services/kiosk_control/kiosk_host_record.hpp"
#include "modules/control/services/supervised_run/supervised_run.hpp"
#include "modules/log/services/command_log_recording.hpp"
#include "modules/log/services/process_exit_log.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/directory/text.hpp"
#include "services/process/child.hpp"
#include "services/process/process_identity.hpp"
#include "services/process/supervise.hpp"
#include "services/process/table_stop.hpp"

namespace quorin::kiosk {

namespace {

// "[\"a\", \"b\"]": the argument list as the start's error shows it.
std::string argument_list_text(const std::vector<std::string>& args) {
  std::string text = "[";
  for (std::size_t i = 0; i < args.size(); ++i) text += (i > 0 ? ", " : "") + directory::quoted(args[i]);
  return text + "]";
}

// How long a start waits for the exit monitor to report a host that has just ended before it
// takes the entry out itself; the monitor is woken by the end, so this only bounds a monitor
// that could not run.
constexpr std::chrono::seconds kEndedHostReportWait{10};

std::string id_list(const std::vector<std::uint32_t>& ids) {
  std::string list = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) list += (i > 0 ? ", " : "") + std::to_string(ids[i]);
  return list + "]";
}

void forget_host(KioskHostProcess& table, std::string_view nickname, std::uint32_t pid) {
  std::lock_guard lock(table.mutex);
  forget_kiosk_host(nickname, pid);
}

// The note is taken under the table's lock; the left-over processes are ended outside it.
std::vector<std::uint32_t> end_left_over_host(KioskHostProcess& table, std::string_view nickname) {
  std::optional<LeftOverHost> left;
  {
    std::lock_guard lock(table.mutex);
    left = take_left_over_kiosk_host(nickname);
  }
  if (!left) return {};
  return process::end_left_over_group(left->host, left->session);
}

// True when the table holds a host for the nickname that has not ended. A host that has ended
// is waited for until its exit monitor has reported it and taken it out, so that its report
// never comes after a new host's start.
bool host_runs(KioskHostProcess& table, const std::string& nickname) {
  std::unique_lock lock(table.mutex);
  auto found = table.children.find(nickname);
  if (found == table.children.end()) return false;
  const std::shared_ptr<process::Child> host = found->second;
  if (host->is_running()) return true;
  const auto gone = [&] {
    auto now = table.children.find(nickname);
    return now == table.children.end() || now->second != host;
  };
  if (!table.removed.wait_for(lock, kEndedHostReportWait, gone)) table.children.erase(nickname);
  return false;
}

}  // namespace

void emit_kiosk_host_log(AppHandle& app, std::string_view message) {
  platform::out_line(message);
  app.emit(events::kKioskHostLog, std::string(message));
}

Expected<std::string> start_kiosk_host_process(AppHandle& app,
                                               const std::optional<db::SharedConnection>& connection,
                                               const std::shared_ptr<KioskHostProcess>& table,
                                               const std::string& nickname) {
  // Starts and stops take turns: a second start for the nickname finds the first in the table.
  std::lock_guard turn(table->turn_mutex);
  if (host_runs(*table, nickname)) {
    emit_kiosk_host_log(app, "Process already exists, aborting start");
    return "Kiosk host process for nickname '" + nickname + "' is already running";
  }
  if (const auto ended = end_left_over_host(*table, nickname); !ended.empty()) {
    emit_kiosk_host_log(app, "Ended kiosk host process(es) left by an earlier run: " + id_list(ended));
  }
  auto module_dir = directory::get_lerobot_dir();
  if (!module_dir) return err(module_dir.error());
  auto python = directory::get_python_executable();
  if (!python) return err(python.error());
  const std::string interpreter = directory::path_text(*python);
  const std::vector<std::string> args{interpreter, "-u", "-m", std::string(kHostModule)};

  supervised_run::RunStart run;
  run.nickname = nickname;
  run.command.program = interpreter;
  run.command.args.assign(args.begin() + 1, args.end());
  run.command.working_dir = *module_dir;
  run.command.end_with_program = true;
  run.row = {"Starting kiosk host: " + process::join_command(args), std::string(robot::kKestrovaRobotType),
             nickname};
  run.row_time = supervised_run::RowTime::BeforeSpawn;
  run.row_failure = [&app](std::string_view error) {
    emit_kiosk_host_log(app, "Command log creation failed: " + std::string(error));
    return "Failed to create command log: " + std::string(error);
  };
  run.spawn_failure = [&](std::string_view error) {
    std::string text = "Failed to start kiosk host process: " + std::string(error) +
                       ". Command: " + argument_list_text(args) +
                       ", Working dir: " + directory::quoted(directory::path_text(*module_dir)) +
                       ", Python path: " + interpreter;
    emit_kiosk_host_log(app, "Failed to spawn host process: " + text);
    return text;
  };
  run.started = [&](const process::Child& child) -> Status {
    const std::uint32_t pid = child.id();
    {
      std::lock_guard lock(table->mutex);
      if (auto noted = record_kiosk_host(nickname, pid); !noted) {
        platform::err_line("Failed to record kiosk host process: " + noted.error());
      }
    }
    app.emit(events::kKioskHostStartSuccess, {{"message", json::Value("Kiosk host started successfully")},
                                              {"nickname", json::Value(nickname)},
                                              {"pid", json::Value(pid)}});
    return {};
  };
  run.abandoned = [&](std::uint32_t pid) { forget_host(*table, nickname, pid); };
  run.output = supervised_run::PipeRelays{"[" + nickname + "] HOST", "[" + nickname + "] HOST-ERR",
                                          events::kKioskHostLog, true};
  run.exit_event = events::kKioskHostStopSuccess;
  run.exit_message = "Robot process died unexpectedly";
  run.on_exit = [table, nickname](std::uint32_t pid) { forget_host(*table, nickname, pid); };
  run.timing.at_exit = true;
  if (auto started = supervised_run::start_supervised_run(app, table, connection, std::move(run)); !started)
    return err(started.error());
  return "Robot starting for nickname: " + nickname;
}

Expected<std::string> stop_kiosk_host_process(AppHandle& app,
                                              const std::optional<db::SharedConnection>& connection,
                                              KioskHostProcess& table, std::string_view nickname) {
  const std::string name(nickname);
  const std::string shown_name = platform::escaped(name);
  std::lock_guard turn(table.turn_mutex);
  // The entry is taken out under the table's lock and the host waited for outside it, so the
  // table answers its other calls meanwhile.
  std::shared_ptr<process::Child> child;
  {
    std::lock_guard lock(table.mutex);
    if (auto found = table.children.find(nickname); found != table.children.end()) {
      child = std::move(found->second);
      table.children.erase(found);
    }
  }
  if (child) {
    platform::out_line("Stopping kiosk host process for nickname: " + shown_name);
    const std::uint32_t pid = child->id();
    child->stop_flag()->request();
    if (connection) {
      if (auto row = child->record_id())
        (void)command_log_service::record_process_exit(*child, *connection, *row);
    }
    platform::out_line("Attempting graceful termination of kiosk host process PID: " + std::to_string(pid));
    const auto asked = std::chrono::steady_clock::now();
    (void)child->terminate_tree(kStopGrace);
    if (std::chrono::steady_clock::now() - asked >= kStopGrace) {
      platform::out_line("Force killing kiosk host process PID: " + std::to_string(pid));
    }
    forget_host(table, name, pid);
    // The host's last line (or the end its monitor was telling) is sent before its stop event: a
    // line of this host that came after would be taken for the next host's.
    process::settle_stopped(*child->stop_flag());
    app.emit(events::kKioskHostStopSuccess, {{"exit_code", json::Value(nullptr)},
                                             {"message", json::Value("Robot stopped successfully")},
                                             {"nickname", json::Value(name)},
                                             {"pid", json::Value(pid)}});
    return "Robot stopping for nickname: " + name;
  }

  platform::out_line("Checking for external kestrova_host process for nickname: " + shown_name);
  // Only processes of this user that run the host module as an interpreter's argument.
  const std::vector<std::uint32_t> ids = process::end_own_module_processes(kHostModule, kStopGrace);
  if (ids.empty()) {
    app.emit(events::kKioskHostStopError,
             {{"error", json::Value("No kiosk host process found for nickname: " + name +
                                    " (and no external kestrova_host found)")},
              {"nickname", json::Value(name)}});
    return err("No kiosk host process found for nickname: " + name);
  }
  app.emit(events::kKioskHostStopSuccess,
           {{"exit_code", json::Value(nullptr)},
            {"message", json::Value("Stopped external kestrova_host process(es): " + id_list(ids))},
            {"nickname", json::Value(name)},
            {"pid", json::Value(ids.front())}});
  return "Stopped external kestrova_host process(es) for nickname: " + name;
}

bool is_kiosk_host_active(KioskHostProcess& table, std::string_view nickname) {
  {
    std::lock_guard lock(table.mutex);
    // A host that has ended answers at once, though its exit monitor may not have taken it out.
    if (auto found = table.children.find(nickname);
        found != table.children.end() && found->second->is_running())
      return true;
  }
  return !process::own_module_processes(kHostModule).empty();
}

}  // namespace quorin::kiosk
