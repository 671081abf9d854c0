#pragma once
// The fixture of the database tests: a fresh database file with every migration applied
// (support/temp_database.hpp), and the tests' temporary folder for the tests that make their own.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "database/database.hpp"
#include "support/temp_database.hpp"
#include "support/temp_folder.hpp"

namespace quorin::testing {

using test::TempFolder;

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(database_.connection(), nullptr);
    conn_ = database_.connection();
  }
  [[nodiscard]] const std::filesystem::path& file() const { return database_.file(); }
  db::Connection& conn() { return *conn_; }

  // Runs a statement that must succeed.
  void exec(std::string_view sql, const db::Params& params = {}) {
    auto done = conn_->execute(sql, params);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error();
  }

  test::TempDatabase database_{"test.db"};
  std::shared_ptr<db::Connection> conn_;
};

}  // namespace quorin::testing
