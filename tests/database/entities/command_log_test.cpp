/*
 * Checks the command_log record from its fresh state through the insert to its JSON form. A new
 * record is first examined as a change set, without a database. The insert tests then alter single
 * fields of such a record and compare the stored row. The JSON test covers reading, writing and
 * the exact texts of refusals.
 */
#include "database/entities/command_log.hpp"

#include <gtest/gtest.h>

#include <string>

#include "database/entities/robot.hpp"
#include "database/temp_db.hpp"

namespace quorin::command_log {
namespace {

using CommandLogTest = quorin::testing::DatabaseTest;

TEST(NewCommandLogRecord, IsARunningRowWithThreeOrderedClockReadings) {
  const ChangeSet record = new_command_log_record();
  EXPECT_EQ(record.value(&Model::status), "running");
  EXPECT_EQ(record.value(&Model::command), "");
  EXPECT_EQ(record.value(&Model::robot_id), std::nullopt);
  // Both must hold values before the comparisons below dereference them, so this check ends the
  // test if one is missing.
  ASSERT_TRUE(record.value(&Model::created_at) && record.value(&Model::updated_at));
  EXPECT_LE(record.value(&Model::started_at), *record.value(&Model::created_at));
  EXPECT_LE(*record.value(&Model::created_at), *record.value(&Model::updated_at));
  // Columns without a value, such as robot_id, count as Set too: they carry an explicit null
  // rather than being left out.
  for (std::size_t i = 0; i < db::column_count<Entity>; ++i) {
    EXPECT_EQ(record.state_at(i), db::ValueState::Set) << i;
  }
}

TEST_F(CommandLogTest, InsertReturnsTheStoredRowWhateverItsDeletedAt) {
  ChangeSet record = new_command_log_record();
  record.set(&Model::command, "python -m lerobot.teleoperate --robot.id=left");
  // The lowest 32-bit value, written as a subtraction because the literal 2147483648 does not fit
  // an int.
  record.set(&Model::exit_code, -2147483647 - 1);
  // 2 to the power of 42 is 4398046511104, which would be lost if the column were read as 32 bits.
  record.set(&Model::execution_time_ms, std::int64_t{1} << 42);
  record.set(&Model::deleted_at, DateTime::from_unix(100));
  auto inserted = insert_command_log(conn(), record);
  ASSERT_TRUE(inserted.ok()) << inserted.error();
  EXPECT_EQ(inserted->exit_code, -2147483647 - 1);
  EXPECT_EQ(inserted->execution_time_ms, std::int64_t{1} << 42);
  EXPECT_EQ(inserted->deleted_at, DateTime::from_unix(100));
  // profile_id is a column of the table with no key in the record's JSON form; an insert through
  // the record leaves it null.
  auto profile = conn().query_one("SELECT profile_id FROM command_log");
  EXPECT_TRUE((*profile)->values().at(0).is_null());

  ChangeSet orphan = new_command_log_record();
  orphan.set(&Model::robot_id, "no-such-robot");
  auto refused = insert_command_log(conn(), orphan);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Execution Error: error returned from database: (code: 787) FOREIGN KEY constraint failed");
}

TEST(CommandLogJson, DecodesObjectsAndArraysAndWritesEveryKey) {
  // The unknown key profile_id is accepted and then absent from the output. The time
  // 11:30:09+02:00 is kept as 09:30:09 UTC, written with +00:00 for the database and with Z in
  // JSON.
  auto value = json::parse(
      R"({"id":"c1","command":"run","status":"running","started_at":"2025-07-14T11:30:09+02:00","profile_id":"p"})");
  ASSERT_TRUE(value.ok());
  auto record = json::from_value<Model>(*value);
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ(record->started_at.to_db_text(), "2025-07-14T09:30:09+00:00");
  EXPECT_EQ(record->created_at, std::nullopt);
  EXPECT_EQ(
      json::to_string(*record),
      "{\"id\":\"c1\",\"command\":\"run\",\"description\":null,\"status\":\"running\",\"exit_code\":null,"
      "\"output\":null,\"error_message\":null,\"robot_id\":null,\"owned_robot_id\":null,"
      "\"execution_time_ms\":null,\"started_at\":\"2025-07-14T09:30:09Z\",\"completed_at\":null,"
      "\"created_at\":null,\"updated_at\":null,\"deleted_at\":null}");

  struct Case {
    std::string text;
    std::string error;
  };
  // 2147483648 is one past the largest i32. The array has 14 of the 15 elements, and the last text
  // is valid JSON but neither an object nor an array.
  const Case refused[] = {
      {R"({"id":"c1","command":"run","status":"running"})", "missing field `started_at`"},
      {R"({"id":"c1","command":"run","status":"running","started_at":"2025-07-14T09:30:09Z","exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"(["c1","run",null,"running",null,null,null,null,null,null,"2025-07-14T09:30:09Z",null,null,null])",
       "invalid length 14, expected struct Model with 15 elements"},
      {R"("c1")", "invalid type: string \"c1\", expected struct Model"},
  };
  for (const Case& c : refused) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    auto decoded = json::from_value<Model>(*v);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error(), c.error);
  }
}

}  // namespace
}  // namespace quorin::command_log
