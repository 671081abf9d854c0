#pragma once
// The command-log row of a supervised child, closed with the child's own exit status: by the
// exit monitor when the child ends by itself, by a stop service just before it ends the child.

#include <cstdint>
#include <optional>
#include <string>

#include "database/database.hpp"
#include "services/process/child.hpp"
#include "services/process/done.hpp"
#include "services/process/exit_monitor.hpp"
#include "services/process/supervise.hpp"
#include "services/process/table_stop.hpp"

namespace quorin::command_log_service {

// How a command-log row is closed for an exit status (none: unknown).
struct ExitRecord {
  std::string status;  // "success" or "failed"
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error_message;  // "Process exited with code: N" for a failure
  friend bool operator==(const ExitRecord&, const ExitRecord&) = default;
};
[[nodiscard]] ExitRecord exit_record_for(std::optional<std::int32_t> exit_status);

// Closes the row `command_log_id` with the child's exit status (a child still running, as when
// a stop service calls this just before ending it, gives "success" with no exit code). The row
// is written on a short-lived thread of its own; this returns at once and never fails: a failed
// completion prints "Failed to update command log: " and the cause on standard error.
process::Done record_process_exit(process::Child& child, db::SharedConnection connection,
                                  std::string command_log_id);

// A stop's record of the child it ends: closes the child's command-log row as
// record_process_exit does. Records nothing without a connection, or for a child with no row.
[[nodiscard]] process::StopRecord record_stop(std::optional<db::SharedConnection> connection);

// The exit monitor's report that closes the row `command_log_id` with the status it is told.
// Without a connection or a row id the row is left alone and "Failed to update command log: No
// database connection or command log ID" is printed.
[[nodiscard]] process::ExitReport close_row_on_exit(std::optional<std::string> command_log_id,
                                                    std::optional<db::SharedConnection> connection);

// The recording of a supervised child whose run is the row `command_log_id` (none: a run
// without a row): the row notes the child's process, and close_row_on_exit closes it.
[[nodiscard]] process::RunRecording supervised_row(std::optional<std::string> command_log_id,
                                                   std::optional<db::SharedConnection> connection);

}  // namespace quorin::command_log_service
