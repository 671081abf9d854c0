/*
 * Passes the page query on to the command-log service and returns its result unchanged, so a
 * caller still has to handle the error after it has been printed here.
 */
#include "modules/log/controllers/command_log_controller.hpp"

#include "core/platform/console.hpp"
#include "modules/log/services/command_log_service.hpp"

namespace quorin::command_log_controller {

Expected<db::PaginatedResult<CommandLogWithRobot>> get_command_logs_paginated(
    db::Connection& connection, const CommandLogFilters& filters, const PaginationParameters& pagination) {
  auto page = command_log_service::get_command_logs_paginated(connection, filters, pagination);
  if (!page) platform::out_line("Error in service: " + page.error());
  return page;
}

}  // namespace quorin::command_log_controller
