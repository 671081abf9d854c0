#pragma once
// The command-log page's query, which also reports its failure on standard output.

#include "core/models/listing.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "database/entities/joined.hpp"
#include "database/paging.hpp"

namespace quorin::command_log_controller {

// A failed statement is also printed on standard output as "Error in service: " and its text.
[[nodiscard]] Expected<db::PaginatedResult<CommandLogWithRobot>> get_command_logs_paginated(
    db::Connection& connection, const CommandLogFilters& filters, const PaginationParameters& pagination);

}  // namespace quorin::command_log_controller
