#pragma once
// The first step of every registry and command-log command: the database connection, or
// "Database not initialized" when the database did not open. Looked up on every call, so a
// call made before the start-up task registered the manager succeeds once it has.

#include <memory>
#include <string_view>

#include "database/database.hpp"
#include "main/handle/app_handle.hpp"
#include "main/result.hpp"

namespace quorin::registry {

inline constexpr std::string_view kDatabaseNotInitialized = "Database not initialized";

[[nodiscard]] inline Expected<std::shared_ptr<db::Connection>> database_connection(AppHandle& app) {
  auto manager = app.states().try_get<db::DatabaseManager>();
  if (!manager || !manager->connection()) return err(std::string(kDatabaseNotInitialized));
  return manager->connection();
}

}  // namespace quorin::registry
