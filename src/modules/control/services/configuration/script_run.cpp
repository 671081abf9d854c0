/*
 * Runs one script to its end while the caller waits, tying the process to a command log row. The
 * folder and interpreter are resolved first, then the child is started, its row made, its output
 * collected and its exit recorded.
 */
#include "modules/control/services/configuration/script_run.hpp"

#include <utility>

#include "core/platform/console.hpp"
#include "core/types/utf8.hpp"
#include "modules/log/services/command_log_recording.hpp"
#include "modules/log/services/process_exit_log.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/process/child.hpp"
#include "services/process/child_output.hpp"
#include "services/process/exit_monitor.hpp"
#include "services/process/supervise.hpp"

namespace quorin::configuration {

Expected<ScriptOutcome> run_recorded_script(const std::shared_ptr<db::Connection>& connection,
                                            const ScriptRun& run) {
  auto module = directory::get_lerobot_dir();
  if (!module) return std::move(module).take_error();
  auto python = directory::get_python_executable();
  if (!python) return std::move(python).take_error();

  process::ChildCommand command;
  command.program = python->string();
  // Needs at least one element in args, since the range starts one past the first.
  command.args.assign(run.args.begin() + 1, run.args.end());
  command.working_dir = *module;
  auto spawned = process::Child::spawn(command);
  if (!spawned) return err(std::string(run.start_failure_prefix) + spawned.error());
  std::shared_ptr<process::Child> child = std::move(spawned).value();

  // Made after the spawn, so a script that could not start leaves no row.
  auto row = command_log_service::create_robot_command_log(
      *connection, {process::join_command(run.args), run.robot_type, run.nickname});
  if (!row) {
    const std::string text = "Failed to add command log: " + row.error();
    platform::err_line(text);
    child->kill_tree();
    return err(text);
  }
  command_log_service::record_command_log_process(row->id, child->id());

  ScriptOutcome outcome;
  // Both pipes are drained before the wait: a child blocked on a full pipe would never exit.
  const process::CollectedOutput output = process::collect_output(child->take_stdout(), child->take_stderr());
  const process::ExitStatus status = child->wait();
  outcome.stdout_text = utf8::lossy(output.out);
  outcome.stderr_text = utf8::lossy(output.err);
  // An end without an exit code counts as failure, as does any code but 0.
  outcome.succeeded = status.code.has_value() && *status.code == 0;
  command_log_service::record_process_exit(*child, connection, row->id);
  return outcome;
}

}  // namespace quorin::configuration
