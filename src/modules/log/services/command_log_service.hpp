#pragma once
// The command log: single rows added, updated, read and deleted as the caller gives them, the
// paged listing with its filters, and (command_log_recording.hpp) the recording and completion
// of started robot processes.

#include <optional>
#include <string_view>

#include "core/models/listing.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "database/entities/command_log.hpp"
#include "database/entities/joined.hpp"
#include "database/paging.hpp"
#include "modules/log/services/command_log_recording.hpp"

namespace quorin::command_log_service {

// Inserts the record exactly as given (no id, time or status of its own) and returns the row
// as stored.
[[nodiscard]] Expected<command_log::Model> add_command_log(db::Connection& connection,
                                                           const command_log::Model& record);

// Writes every column but id of the row with the record's id and returns the row as stored.
// No row of that id: the database layer's not-updated error, and no row is created.
[[nodiscard]] Expected<command_log::Model> update_command_log(db::Connection& connection,
                                                              const command_log::Model& record);

// The live row of this id.
[[nodiscard]] Expected<std::optional<command_log::Model>> get_command_log(db::Connection& connection,
                                                                          std::string_view id);

// Removes the row whatever its deleted_at; true also when no row had the id.
[[nodiscard]] Expected<bool> delete_command_log(db::Connection& connection, std::string_view id);

// Removes every row, running processes' rows included.
[[nodiscard]] Expected<bool> delete_all_command_logs(db::Connection& connection);

// Live rows matching every given filter, newest start first, each with its robot template.
// Date bounds are inclusive and compared in the stored text form; the command filter is a
// LIKE pattern "%text%" whose own "%" and "_" keep their wildcard meaning. Every filter value
// is a bound parameter. Page 0, or a window beyond SQLite's range, is refused.
[[nodiscard]] Expected<db::PaginatedResult<CommandLogWithRobot>> get_command_logs_paginated(
    db::Connection& connection, const CommandLogFilters& filters, const PaginationParameters& pagination);

// Whole milliseconds from `from` to `to`, cut toward zero (negative when `to` is earlier).
[[nodiscard]] std::int64_t elapsed_millis(const DateTime& from, const DateTime& to);

}  // namespace quorin::command_log_service
