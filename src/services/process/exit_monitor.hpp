#pragma once
// The exit monitor of a supervised child (teleoperation, inference, the kiosk's robot host) and
// the completion of the child's command-log row.
//
// When the child is found ended, the monitor emits the owner's exit event with "exit_code" added
// to the payload, removes the child from the owner's process table (only if the table still holds
// this very child, never a newer one started under the same nickname) and closes the child's
// command-log row. A child whose stop flag is requested is left to its stop service: the monitor
// ends silently, and at once, since its sleeps wake on the flag.
//
// The exit status is the child's own, taken when we reap it: a code it exited with, or, when a
// signal that the program did not send ended it, 128 + the signal number.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "main/app/app_handle.hpp"
#include "main/json/json.hpp"
#include "services/process/child.hpp"
#include "services/process/child_table.hpp"
#include "services/process/done.hpp"

namespace quorin::db {
class Connection;
}

namespace quorin::process {

// A shared handle to the one database connection.
using DbConnection = std::shared_ptr<db::Connection>;

struct MonitorTiming {
  std::chrono::milliseconds initial_delay{15'000};
  std::chrono::milliseconds poll_interval{5'000};
};

// How a command-log row is closed for an exit status (none: unknown).
struct ExitRecord {
  std::string status;  // "success" or "failed"
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error_message;  // "Process exited with code: N" for a failure
  friend bool operator==(const ExitRecord&, const ExitRecord&) = default;
};
[[nodiscard]] ExitRecord exit_record_for(std::optional<std::int32_t> exit_status);

// True while the child has not ended.
[[nodiscard]] bool is_process_running(Child& child);
// The exit status to record (ExitStatus::recorded_code), none while the child runs or when it
// ended on the program's own stop signal.
[[nodiscard]] std::optional<std::int32_t> query_exit_status(Child& child);

// Closes the row `command_log_id` with the child's exit status (a child still running, as when
// a stop service calls this just before ending it, gives "success" with no exit code). The row
// is written on a short-lived thread of its own; this returns at once and never fails: a failed
// completion prints "Failed to update command log: " and the cause on standard error.
Done record_process_exit(Child& child, DbConnection connection, std::string command_log_id);

// Starts the monitor thread of a child that has just been spawned, given its output handling
// and entered in `registry` under `nickname`. The payload, when it is a JSON object, gets its
// "exit_code" set to the exit status (null when unknown). Without a connection or a row id the
// row is left alone and "Failed to update command log: No database connection or command log
// ID" is printed. `app` must outlive the monitor (the program's handle lives as long as the
// process). The result turns ready when the monitor and its completion have finished.
Done watch_process(std::shared_ptr<Child> child, AppHandle& app, std::shared_ptr<ChildTable> registry,
                   std::string nickname, std::string exit_event, json::Value payload,
                   std::optional<std::string> command_log_id, std::optional<DbConnection> connection,
                   MonitorTiming timing = {});

}  // namespace quorin::process
