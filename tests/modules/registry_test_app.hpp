#pragma once
// The fixture of the registry tests: the test app and a real database file in a private
// temporary folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json.hpp"
#include "database/database.hpp"
#include "main/app/test_app.hpp"
#include "support/temp_database.hpp"

namespace quorin::test {

// The test app, with a real runtime and calls through the dispatcher.
using RegistryTestApp = testing_support::TestApp;

// A fresh database file with every migration applied, in a folder removed afterwards.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(database_.connection(), nullptr);
    connection_ = database_.connection();
    ASSERT_TRUE(app_.states().manage(database_.manager()));
  }

  // A call that must succeed; its answer.
  json::Value ok(std::string name, std::string_view args_json = "{}") {
    auto answer = app_.call(name, args_json);
    EXPECT_TRUE(answer.ok()) << name << ": " << answer.error();
    return answer.ok() ? std::move(answer).value() : json::Value();
  }
  json::Value ok_value(std::string name, json::Value args) {
    auto answer = app_.call_value(name, std::optional<json::Value>(std::move(args)));
    EXPECT_TRUE(answer.ok()) << name << ": " << answer.error();
    return answer.ok() ? std::move(answer).value() : json::Value();
  }

  // A call that must fail; its error text.
  std::string fails(std::string name, std::string_view args_json = "{}") {
    auto answer = app_.call(name, args_json);
    EXPECT_FALSE(answer.ok()) << name << " answered " << (answer.ok() ? json::to_string(*answer) : "");
    return answer.ok() ? std::string() : answer.error();
  }
  std::string fails_value(std::string name, json::Value args) {
    auto answer = app_.call_value(name, std::optional<json::Value>(std::move(args)));
    EXPECT_FALSE(answer.ok()) << name << " answered " << (answer.ok() ? json::to_string(*answer) : "");
    return answer.ok() ? std::string() : answer.error();
  }

  // A statement run straight on the test's database, for set-up and checks.
  void sql(std::string_view statement, const db::Params& params = {}) {
    auto done = connection_->execute(statement, params);
    ASSERT_TRUE(done.ok()) << statement << ": " << done.error();
  }
  std::int64_t count(std::string_view statement, const db::Params& params = {}) {
    auto row = connection_->query_one(statement, params);
    EXPECT_TRUE(row.ok() && *row) << statement;
    if (!row.ok() || !*row) return -1;
    return (*row)->values().at(0).as_integer();
  }

  // A robot template row with the given id, name and robot type (null when absent).
  void add_template(std::string_view id, std::optional<std::string> name,
                    std::optional<std::string> robot_type) {
    sql("INSERT INTO robot (id, name, robot_type, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
        {db::SqlValue(id), db::SqlValue(name), db::SqlValue(robot_type),
         db::SqlValue("2025-07-14T09:30:09+00:00"), db::SqlValue("2025-07-14T09:30:09+00:00")});
  }

  TempDatabase database_{"quorin-studio.db", "quorin-registry"};
  // The database's folder, removed with it; the tests may keep files of their own there.
  std::filesystem::path folder_ = database_.folder();
  std::shared_ptr<db::Connection> connection_;
  RegistryTestApp app_;
};

// The member under key of an object answer (null when missing).
inline const json::Value& member(const json::Value& object, std::string_view key) {
  static const json::Value kNull;
  const json::Value* found = object.find(key);
  return found != nullptr ? *found : kNull;
}

inline std::string text(const json::Value& object, std::string_view key) {
  const json::Value& value = member(object, key);
  return value.is_string() ? value.as_string() : std::string("<not a string>");
}

}  // namespace quorin::test
