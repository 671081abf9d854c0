/*
 * Checks how a new owned-robot record is filled in and how its stored row is decoded and turned
 * into JSON. The first test works on the change set alone; the second inserts a robot template,
 * then an owned robot that refers to it, and compares what the insert returned with the same row
 * read back through two select lists.
 */
#include "database/entities/owned_robot.hpp"

#include <gtest/gtest.h>

#include "database/entities/robot.hpp"
#include "database/temp_db.hpp"

namespace quorin::owned_robot {
namespace {

using OwnedRobotTest = quorin::testing::DatabaseTest;

TEST(NewOwnedRobotRecord, TakesOneClockReadingForAllFiveDates) {
  const ChangeSet record = new_owned_robot_record("r1");
  EXPECT_EQ(record.value(&Model::robot_id), "r1");
  EXPECT_EQ(record.value(&Model::id).size(), 36u);
  EXPECT_EQ(record.value(&Model::nickname), std::nullopt);
  const DateTime when = record.value(&Model::registration_date);
  EXPECT_EQ(record.value(&Model::confirmation_date), when);
  EXPECT_EQ(record.value(&Model::last_active_date), when);
  EXPECT_EQ(record.value(&Model::created_at), when);
  EXPECT_EQ(record.value(&Model::updated_at), when);
  // Set means that an insert writes the column; a NotSet column would be left out of the
  // statement.
  EXPECT_EQ(record.state(&Model::deleted_at), db::ValueState::Set);
}

TEST_F(OwnedRobotTest, StoredRowReadsBackUnderEitherPrefixAndWritesNineKeys) {
  // The template has to exist first: robot_id is a foreign key, and the database refuses an owned
  // row whose template is missing.
  auto robot = db::insert<robot::Entity>(conn(), robot::new_robot_record());
  ASSERT_TRUE(robot.ok());
  ChangeSet record = new_owned_robot_record(robot->id);
  record.set(&Model::nickname, "left");
  auto inserted = db::insert<Entity>(conn(), record);
  ASSERT_TRUE(inserted.ok()) << inserted.error();

  auto plain = conn().query_one(db::select_sql<Entity>());
  auto prefixed = conn().query_one("SELECT " + db::select_list<Entity>("A_") + " FROM owned_robot");
  ASSERT_TRUE(plain.ok() && prefixed.ok());
  EXPECT_EQ(*owned_robot_from_row(**plain), *inserted);
  EXPECT_EQ(*owned_robot_from_row(**prefixed, "A_"), *inserted);
  // This row holds only names such as A_id, so decoding it without the prefix fails on id.
  EXPECT_EQ(owned_robot_from_row(**prefixed).error(), "Query Error: no column found for name: id");

  Model fixed = *inserted;
  fixed.id = "o1";
  fixed.robot_id = "r1";
  // One second and 5'000'000 ns after the epoch prints as 00:00:01.005Z.
  fixed.registration_date = fixed.confirmation_date = fixed.last_active_date =
      DateTime::from_unix(1, 5'000'000);
  fixed.created_at = fixed.updated_at = std::nullopt;
  EXPECT_EQ(
      json::to_string(fixed),
      "{\"id\":\"o1\",\"robot_id\":\"r1\",\"nickname\":\"left\","
      "\"registration_date\":\"1970-01-01T00:00:01.005Z\",\"confirmation_date\":\"1970-01-01T00:00:01.005Z\","
      "\"last_active_date\":\"1970-01-01T00:00:01.005Z\",\"created_at\":null,\"updated_at\":null,"
      "\"deleted_at\":null}");
}

}  // namespace
}  // namespace quorin::owned_robot
