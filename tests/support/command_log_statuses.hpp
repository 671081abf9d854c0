#pragma once
// The statuses of a database file's command-log rows, oldest first, for tests that look at what
// a program left in its database.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "migration/src/migrator.hpp"

namespace quorin::test {

inline std::vector<std::string> command_log_statuses(const std::filesystem::path& database) {
  std::vector<std::string> out;
  auto manager = migration::open_database_at(database);
  EXPECT_TRUE(manager.ok()) << (manager.ok() ? "" : manager.error());
  if (!manager.ok()) return out;
  auto rows = manager->connection()->query("SELECT status FROM command_log ORDER BY started_at");
  EXPECT_TRUE(rows.ok());
  if (!rows.ok()) return out;
  for (const auto& row : *rows) out.push_back(row.get<std::string>("status").value());
  return out;
}

}  // namespace quorin::test
