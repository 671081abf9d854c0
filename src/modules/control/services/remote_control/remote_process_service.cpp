#include "modules/control/services/remote_control/remote_process_service.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/platform/beneath.hpp"
#include "core/platform/console.hpp"
#include "database/database.hpp"
#include "database/entities/robot.hpp"
#include "modules/control/services/remote_control/shell_child.hpp"
#include "modules/control/services/remote_control/teleop_log.hpp"
#include "modules/control/services/supervised_run/supervised_run.hpp"
#include "services/directory/python_env.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/directory/text.hpp"
#include "services/log_files/rotating_log.hpp"
#include "services/process/child.hpp"
#include "services/process/supervise.hpp"

namespace quorin::remote_control {

namespace {

// A stop is given this long to take effect before the new child starts under the nickname.
constexpr std::chrono::milliseconds kReplacePause{500};

// The text, also appended to teleop.log where the kind keeps one.
std::string logged_text(const RemoteRunKind& kind, std::string text) {
  if (kind.uses_teleop_log) append_teleop_log(text);
  return text;
}

Error logged_failure(const RemoteRunKind& kind, std::string text) {
  return err(logged_text(kind, std::move(text)));
}

// Turns the child's output events into the kind's page events (and teleop.log lines).
ShellEventHandler output_task(AppHandle& app, const RemoteRunKind& kind, std::string nickname,
                              std::optional<std::filesystem::path> log_path, process::SharedStopFlag stop) {
  auto handle = [&app, &kind, nickname = std::move(nickname),
                 log_path = std::move(log_path)](const ShellEvent& event) {
    auto relay = [&](std::string_view text) {
      app.emit(kind.log_event, "[" + nickname + "] " + std::string(text));
      if (log_path) log::append_log_line(*log_path, "teleop", text);
    };
    switch (event.kind) {
      case ShellEvent::Kind::Stdout:
      case ShellEvent::Kind::Stderr:
        if (auto line = shown_output_line(event.bytes)) relay(*line);
        return true;
      case ShellEvent::Kind::Error:
        relay(std::string(kind.shell_error) + event.bytes);
        return true;
      case ShellEvent::Kind::Terminated:
        relay(std::string(kind.terminated) + " (code=" + optional_number_text(event.code) +
              ", signal=" + optional_number_text(event.signal) + ")");
        return false;
    }
    return false;
  };
  // Each event is told only while no stop has been asked for, and a stop settles one under way
  // before it answers: no line of a stopped child follows its stop, nor the next start's answer.
  return [handle = std::move(handle), stop = std::move(stop)](const ShellEvent& event) {
    bool go_on = false;
    return stop->unless_requested([&] { go_on = handle(event); }) && go_on;
  };
}

}  // namespace

Expected<std::string> start_remote_child(AppHandle& app, const std::shared_ptr<RemoteProcessTable>& table,
                                         const RemoteRunKind& kind, RemoteRun run,
                                         const db::SharedConnection& connection) {
  std::lock_guard start_lock(table->start_mutex);
  bool running = false;
  {
    std::lock_guard lock(table->mutex);
    running = table->children.contains(run.nickname);
  }
  if (running) {
    platform::out_line("Process already exists for nickname: " + platform::escaped(run.nickname) +
                       ", stopping it first...");
    if (run.stop_existing()) std::this_thread::sleep_for(kReplacePause);
  }

  auto module_dir = directory::get_lerobot_dir();
  if (!module_dir) return err(module_dir.error());
  auto python = directory::get_python_executable();
  if (!python) return err(python.error());
  // The module folder below the project root and the interpreter below it, by the guard: a link or
  // a mount point on the way (or a FIFO in the interpreter's place) is refused by name, never run
  // through; the interpreter's own name may be the environment's link to its base interpreter.
  // The child starts in the folder that was checked.
  const std::filesystem::path root = module_dir->parent_path().parent_path();
  const std::filesystem::path module_below = module_dir->lexically_relative(root);
  platform::OpenFolder module_folder;
  if (const int e = platform::open_folder_below(root, module_below, false, module_folder); e == ENOENT) {
    return logged_failure(kind, "LeRobot directory not found at: " + directory::path_text(*module_dir));
  } else if (e != 0) {
    return logged_failure(
        kind, "LeRobot directory is not usable: " + platform::below_error_text(root, module_below, e));
  }
  int interpreter = -1;
  if (const int e = platform::open_program_beneath(
          module_folder.fd(), python->lexically_relative(*module_dir), true, interpreter);
      e == ENOENT) {
    return logged_failure(kind, "Python executable not found at: " + directory::path_text(*python));
  } else if (e != 0) {
    return logged_failure(kind, "Python executable is not usable: " +
                                    platform::below_error_text(root, python->lexically_relative(root), e));
  }
  ::close(interpreter);
  const std::string module_text = directory::path_text(*module_dir);
  const std::string python_text = directory::path_text(*python);

  if (run.start_message) {
    platform::out_line(platform::escaped(*run.start_message));
    append_teleop_log(*run.start_message);
    emit_teleop_log(app, run.nickname, *run.start_message);
  }

  auto env = directory::build_remote_python_env();
  if (!env) return err(env.error());

  supervised_run::RunStart start;
  start.nickname = run.nickname;
  start.command.program = python_text;
  start.command.args.assign(run.args.begin() + 1, run.args.end());
  start.command.working_dir = *module_dir;
  start.command.working_dir_fd = module_folder.fd();
  start.command.env = std::move(*env);
  // The child drives the robot after this call has returned: it must not outlive a program
  // that is killed, or it would go on unwatched beside the next start's child.
  start.command.end_with_program = true;
  start.row = {process::join_command(run.args), std::string(robot::kKestrovaRobotType), run.nickname};
  start.spawn_failure = [&](std::string_view error) {
    return logged_text(kind, std::string(kind.start_failure) + std::string(error) +
                                 ". Python: " + python_text + ", Working dir: " + module_text);
  };
  start.row_failure = [&](std::string_view error) {
    std::string text = "Failed to add command log: " + std::string(error);
    platform::err_line(text);
    return logged_text(kind, std::move(text));
  };
  std::optional<std::filesystem::path> log_path;
  if (kind.uses_teleop_log) {
    if (auto path = teleop_log_path()) log_path = std::move(*path);
  }
  start.output = [&app, &kind, nickname = run.nickname,
                  log_path = std::move(log_path)](const std::shared_ptr<process::Child>& started) {
    return std::vector<process::Done>{
        forward_shell_events(started, output_task(app, kind, nickname, log_path, started->stop_flag()))};
  };
  start.exit_event = kind.exit_event;
  start.exit_message = std::string(kind.exit_message);
  start.timing = table->monitor_timing;
  if (auto started = supervised_run::start_supervised_run(app, table, connection, std::move(start)); !started)
    return err(started.error());
  return std::string(kind.started) + run.nickname;
}

std::vector<std::string> running_nicknames(RemoteProcessTable& table) {
  std::lock_guard lock(table.mutex);
  std::vector<std::string> nicknames;
  nicknames.reserve(table.children.size());
  for (const auto& [nickname, child] : table.children)
    if (child->is_running()) nicknames.push_back(nickname);
  return nicknames;
}

}  // namespace quorin::remote_control
