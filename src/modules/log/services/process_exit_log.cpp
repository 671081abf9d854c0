/*
 * Turns a child's exit status into a success or failed record and writes it to the child's
 * command-log row. Both routes end in write_exit: record_process_exit hands the write to a
 * detached thread, while close_row_on_exit does it on the thread that calls the report.
 * record_stop and supervised_row package these routes as callbacks for stopping and supervising
 * children.
 */
#include "modules/log/services/process_exit_log.hpp"

#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include "core/platform/console.hpp"
#include "core/platform/os_error.hpp"
#include "modules/log/services/command_log_recording.hpp"

namespace quorin::command_log_service {

namespace {

constexpr std::string_view kNoConnectionOrId =
    "Failed to update command log: No database connection or command log ID";

// Goes through finish_command_log, so a successful write also removes the row's process note.
void write_exit(db::Connection& connection, const std::string& id, const ExitRecord& record) {
  auto done = finish_command_log(connection,
                                 CommandLogFinish{id, record.status, record.exit_code, record.error_message});
  if (!done) platform::err_line("Failed to update command log: " + done.error());
}

}  // namespace

// An unknown status counts as success without a code, 0 as success with code 0, and any other
// value as a failure: 3 gives "failed", 3 and "Process exited with code: 3".
ExitRecord exit_record_for(std::optional<std::int32_t> exit_status) {
  if (!exit_status) return ExitRecord{"success", std::nullopt, std::nullopt};
  if (*exit_status == 0) return ExitRecord{"success", 0, std::nullopt};
  return ExitRecord{"failed", *exit_status, "Process exited with code: " + std::to_string(*exit_status)};
}

process::Done record_process_exit(process::Child& child, db::SharedConnection connection,
                                  std::string command_log_id) {
  auto group = std::make_shared<process::ThreadGroup>();
  // Paired with finish() below on every path, also when there is no connection or the thread does
  // not start.
  group->add();
  // Read on the calling thread, before the write starts. The thread gets only the finished record,
  // so it does not depend on the child still existing.
  ExitRecord record = exit_record_for(process::query_exit_status(child));
  if (!connection) {
    platform::err_line(std::string(kNoConnectionOrId));
  } else if (!process::start_detached(
                 group, [connection = std::move(connection), id = std::move(command_log_id),
                         record = std::move(record)] { write_exit(*connection, id, record); })) {
    platform::err_line("Failed to update command log: " + platform::os_error(EAGAIN));
  }
  group->finish();
  return group->done();
}

process::StopRecord record_stop(std::optional<db::SharedConnection> connection) {
  if (!connection || !*connection) return {};
  return [connection = std::move(*connection)](process::Child& child) -> process::Done {
    auto id = child.record_id();
    if (!id) return {};
    // The connection is copied, not moved, so the same callback can serve further children.
    return record_process_exit(child, connection, std::move(*id));
  };
}

process::ExitReport close_row_on_exit(std::optional<std::string> command_log_id,
                                      std::optional<db::SharedConnection> connection) {
  return [id = std::move(command_log_id),
          connection = std::move(connection)](std::optional<std::int32_t> status) {
    // Checked when the child exits, not when the callback is built, so a missing connection or id
    // is printed only then.
    if (!connection || !*connection || !id) {
      platform::err_line(std::string(kNoConnectionOrId));
      return;
    }
    write_exit(**connection, *id, exit_record_for(status));
  };
}

process::RunRecording supervised_row(std::optional<std::string> command_log_id,
                                     std::optional<db::SharedConnection> connection) {
  process::RunRecording recording;
  // Copied before the id is moved into close_row_on_exit below; the other order would read a
  // moved-from value.
  recording.id = command_log_id;
  recording.note_process = record_command_log_process;
  recording.on_exit = close_row_on_exit(std::move(command_log_id), std::move(connection));
  return recording;
}

}  // namespace quorin::command_log_service
