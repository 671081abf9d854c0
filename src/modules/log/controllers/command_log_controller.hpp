#pragma once
// Command bodies of the command-log commands: database lookup, then the service.

#include <optional>
#include <string>

#include "database/entities/command_log.hpp"
#include "database/entities/joined.hpp"
#include "database/paging.hpp"
#include "main/handle/app_handle.hpp"
#include "main/models/listing.hpp"
#include "main/result.hpp"

namespace quorin::command_log_controller {

[[nodiscard]] Expected<command_log::Model> add_command_log(AppHandle& app, command_log::Model record);
[[nodiscard]] Expected<command_log::Model> update_command_log(AppHandle& app, command_log::Model record);
[[nodiscard]] Expected<std::optional<command_log::Model>> get_command_log(AppHandle& app, std::string id);
[[nodiscard]] Expected<bool> delete_command_log(AppHandle& app, std::string id);
[[nodiscard]] Expected<bool> delete_all_command_logs(AppHandle& app);
// A failed statement is also printed on standard output as "Error in service: " and its text.
[[nodiscard]] Expected<db::PaginatedResult<CommandLogWithRobot>> get_command_logs_paginated(
    AppHandle& app, CommandLogFilters filters, PaginationParameters pagination);

}  // namespace quorin::command_log_controller
