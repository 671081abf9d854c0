#pragma once
// A real database file with every migration applied, in a temporary folder of its own that goes
// when the test ends: the database of the tests that need one.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "database/database.hpp"
#include "migration/src/migrator.hpp"
#include "support/temp_folder.hpp"

namespace quorin::test {

class TempDatabase {
 public:
  // Opens (creating) `file_name` in the folder; a failure fails the test, and connection() is
  // then null.
  explicit TempDatabase(const std::string& file_name = "quorin-studio.db",
                        std::string_view prefix = "quorin-db")
      : folder_(prefix), file_(folder_.path() / file_name) {
    auto manager = migration::open_database_at(file_);
    if (!manager.ok()) {
      ADD_FAILURE() << "the test database did not open: " << manager.error();
      return;
    }
    connection_ = manager->connection();
    manager_ = std::make_shared<db::DatabaseManager>(std::move(*manager));
  }
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_.path(); }
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }
  [[nodiscard]] const db::SharedConnection& connection() const { return connection_; }
  // The manager, for an app that serves the commands from this database (states().manage).
  [[nodiscard]] const std::shared_ptr<db::DatabaseManager>& manager() const { return manager_; }

 private:
  TempFolder folder_;
  std::filesystem::path file_;
  db::SharedConnection connection_;
  std::shared_ptr<db::DatabaseManager> manager_;
};

}  // namespace quorin::test
