#pragma once
// The fixture of the model-library tests: the test app (events recorded in order), a real
// database file in a private folder (support/temp_database.hpp), and the model cache in the
// test's own HOME, emptied before and after each test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/types/datetime.hpp"
#include "database/database.hpp"
#include "main/app/test_app.hpp"
#include "support/temp_database.hpp"
#include "support/temp_folder.hpp"

namespace quorin::test {

using ModelTestApp = testing_support::TestApp;

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = std::filesystem::path(std::getenv("HOME")) / ".cache" / "huggingface" / "lerobot" / "ai_models";
    std::filesystem::remove_all(cache_.parent_path());
    if (with_database_) {
      database_.emplace("quorin-studio.db", "quorin-models");
      ASSERT_NE(database_->connection(), nullptr);
      connection_ = database_->connection();
      ASSERT_TRUE(app_.states().manage(database_->manager()));
    }
  }

  void TearDown() override {
    connection_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(cache_.parent_path(), ignored);
  }

  json::Value ok(std::string name, std::string_view args_json = "{}") {
    auto answer = app_.call(name, args_json);
    EXPECT_TRUE(answer.ok()) << name << " " << args_json << ": " << answer.error();
    return answer.ok() ? std::move(answer).value() : json::Value();
  }
  std::string fails(std::string name, std::string_view args_json = "{}") {
    auto answer = app_.call(name, args_json);
    EXPECT_FALSE(answer.ok()) << name << " " << args_json << " answered "
                              << (answer.ok() ? json::to_string(*answer) : "");
    return answer.ok() ? std::string() : answer.error();
  }

  void sql(std::string_view statement, const db::Params& params = {}) {
    auto done = connection_->execute(statement, params);
    ASSERT_TRUE(done.ok()) << statement << ": " << done.error();
  }
  // The first column of the first row, as text ("<null>" for NULL, "<none>" without a row).
  std::string cell(std::string_view statement, const db::Params& params = {}) {
    auto row = connection_->query_one(statement, params);
    EXPECT_TRUE(row.ok()) << statement;
    if (!row.ok() || !*row) return "<none>";
    const db::SqlValue& value = (*row)->values().at(0);
    if (value.is_null()) return "<null>";
    if (value.kind() == db::SqlValue::Kind::Integer) return std::to_string(value.as_integer());
    return value.as_text();
  }

  // Returns once the clock reads later than the stored time `stamp`, so that a time the program
  // stamps next is later: the test waits for that moment, not for a length of time.
  static void wait_for_clock_after(const std::string& stamp) {
    const auto stored = DateTime::parse_rfc3339(stamp);
    ASSERT_TRUE(stored.ok()) << stamp << ": " << stored.error();
    while (DateTime::now() <= *stored) std::this_thread::yield();
  }

  // A model folder below the cache: <relative>/checkpoints/<step> for each step.
  std::filesystem::path make_model(const std::filesystem::path& relative, std::vector<std::string> steps) {
    std::filesystem::path folder = cache_ / relative;
    for (const std::string& step : steps) std::filesystem::create_directories(folder / "checkpoints" / step);
    if (steps.empty()) std::filesystem::create_directories(folder);
    return folder;
  }

  bool with_database_ = true;
  std::filesystem::path cache_;
  TempFolder scratch_{"quorin-models"};
  // A folder of the test's own, with or without the database.
  std::filesystem::path folder_ = scratch_.path();
  std::optional<TempDatabase> database_;
  std::shared_ptr<db::Connection> connection_;
  ModelTestApp app_;
};

inline const json::Value& member(const json::Value& object, std::string_view key) {
  static const json::Value kNull;
  const json::Value* found = object.is_object() ? object.find(key) : nullptr;
  return found != nullptr ? *found : kNull;
}

}  // namespace quorin::test
