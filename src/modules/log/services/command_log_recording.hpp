#pragma once
// The one way a started robot process is recorded in the command log and closed there again.
// Process starters call create_robot_command_log and keep the row's id; the exit monitor and
// the stop paths hand that id to finish_command_log when the process ends.
//
// Each routine takes its values as one named record: the callers in different subsystems list
// these texts in different orders, and positional text arguments could be swapped silently.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "database/database.hpp"
#include "database/entities/command_log.hpp"

namespace quorin::command_log_service {

struct CommandLogStart {
  // The child's argument list joined with single blanks, stored byte for byte.
  std::string command;
  // Looks up the live robot template of this robot_type (exact text); none leaves robot_id null.
  std::optional<std::string> robot_type;
  // Looks up the live owned robot of this nickname (exact text); none leaves owned_robot_id null.
  std::optional<std::string> nickname;
};

struct CommandLogFinish {
  std::string id;                            // the id of the row create_robot_command_log returned
  std::string status;                        // "success" or "failed"
  std::optional<std::int32_t> exit_code;     // none stores null
  std::optional<std::string> error_message;  // none stores null, clearing an earlier text
};

// Inserts a "running" row and returns it as stored. Errors are the database layer's text,
// unchanged; callers put their own prefix in front ("Failed to add command log: ").
[[nodiscard]] Expected<command_log::Model> create_robot_command_log(db::Connection& connection,
                                                                    const CommandLogStart& start);

// Completes the row: status, exit code, error text, completion time, run time in whole
// milliseconds since started_at, and update time. A missing row fails with
// "RecordNotFound Error: Command log not found"; nothing is written then.
[[nodiscard]] Expected<command_log::Model> finish_command_log(db::Connection& connection,
                                                              const CommandLogFinish& finish);

// The error text of a row closed at start because its process ended while no program watched it.
inline constexpr std::string_view kProcessEndedUnwatched =
    "Process ended while the program was not running; its exit status is unknown";

// Notes which process runs for the row `id`: its id and its start time, so that a later start
// of the program can tell whether that process still runs (process_notes.hpp; finishing the row
// drops the note). Never fails: a failure prints "Failed to record the process of a command
// log: " and the cause on standard error, and the row is then left alone at the next start.
void record_command_log_process(std::string_view id, std::uint32_t pid);

// Closes as "failed", with kProcessEndedUnwatched, every "running" row whose noted process no
// longer runs (no process of that id, or one started at another time). Rows of a process that
// still runs, and rows without a noted process, stay as they are; the notes of rows that are no
// longer running (or gone) are dropped. The result is how many rows were closed.
[[nodiscard]] Expected<std::size_t> close_unwatched_command_logs(db::Connection& connection);

}  // namespace quorin::command_log_service
