#pragma once
// A temporary folder per test with a real database file in it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "database/database.hpp"
#include "migration/src/migrator.hpp"

namespace quorin::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorin-db-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A fresh database with every migration applied.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manager = migration::open_database_at(file());
    ASSERT_TRUE(manager.ok()) << manager.error();
    conn_ = manager->connection();
  }
  [[nodiscard]] std::filesystem::path file() const { return folder_.path() / "test.db"; }
  db::Connection& conn() { return *conn_; }

  // Runs a statement that must succeed.
  void exec(std::string_view sql, const db::Params& params = {}) {
    auto done = conn_->execute(sql, params);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error();
  }

  TempFolder folder_;
  std::shared_ptr<db::Connection> conn_;
};

}  // namespace quorin::testing
