#include "modules/log/controllers/command_log_controller.hpp"

#include <utility>

#include "main/platform/console.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "modules/robot/controllers/database_lookup.hpp"

namespace quorin::command_log_controller {

Expected<command_log::Model> add_command_log(AppHandle& app, command_log::Model record) {
  auto connection = registry::database_connection(app);
  if (!connection) return std::move(connection).take_error();
  return command_log_service::add_command_log(**connection, record);
}

Expected<command_log::Model> update_command_log(AppHandle& app, command_log::Model record) {
  auto connection = registry::database_connection(app);
  if (!connection) return std::move(connection).take_error();
  return command_log_service::update_command_log(**connection, record);
}

Expected<std::optional<command_log::Model>> get_command_log(AppHandle& app, std::string id) {
  auto connection = registry::database_connection(app);
  if (!connection) return std::move(connection).take_error();
  return command_log_service::get_command_log(**connection, id);
}

Expected<bool> delete_command_log(AppHandle& app, std::string id) {
  auto connection = registry::database_connection(app);
  if (!connection) return std::move(connection).take_error();
  return command_log_service::delete_command_log(**connection, id);
}

Expected<bool> delete_all_command_logs(AppHandle& app) {
  auto connection = registry::database_connection(app);
  if (!connection) return std::move(connection).take_error();
  return command_log_service::delete_all_command_logs(**connection);
}

Expected<db::PaginatedResult<CommandLogWithRobot>> get_command_logs_paginated(
    AppHandle& app, CommandLogFilters filters, PaginationParameters pagination) {
  auto connection = registry::database_connection(app);
  if (!connection) return std::move(connection).take_error();
  auto page = command_log_service::get_command_logs_paginated(**connection, filters, pagination);
  if (!page) console::out_line("Error in service: " + page.error());
  return page;
}

}  // namespace quorin::command_log_controller
