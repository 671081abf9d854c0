/*
 * Checks records that carry their robot template along, read from one joined row. The joined
 * SELECT gives the record's own columns and those of the robot, and the row readers turn them into
 * a record with an optional robot. The database tests cover a row with a template, one without a
 * link and one whose link leads nowhere. The last test needs no database and fixes the JSON of a
 * whole page.
 */
#include "database/entities/joined.hpp"

#include <gtest/gtest.h>

#include <string>

#include "database/paging.hpp"
#include "database/temp_db.hpp"

namespace quorin {
namespace {

using JoinedTest = quorin::testing::DatabaseTest;

TEST_F(JoinedTest, RowsWithAndWithoutTemplateReadAsPairs) {
  robot::ChangeSet template_record = robot::new_robot_record();
  template_record.set(&robot::Model::robot_type, "kestrova");
  auto robot = db::insert<robot::Entity>(conn(), template_record);
  ASSERT_TRUE(robot.ok());
  command_log::ChangeSet linked = command_log::new_command_log_record();
  linked.set(&command_log::Model::robot_id, robot->id);
  auto a = command_log::insert_command_log(conn(), linked);
  auto b = command_log::insert_command_log(conn(), command_log::new_command_log_record());
  ASSERT_TRUE(a.ok() && b.ok());

  // The checks below take a as the first row, so they rely on the id of the record made first
  // sorting before the second.
  auto rows = conn().query(db::joined_select_sql<command_log::Entity>() + " ORDER BY \"command_log\".\"id\"");
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  auto first = command_log_with_robot_from_row(rows->at(0));
  auto second = command_log_with_robot_from_row(rows->at(1));
  ASSERT_TRUE(first.ok() && second.ok());
  // The cast to the base record limits the comparison to the log's own fields; the robot is
  // compared separately.
  EXPECT_EQ(static_cast<const command_log::Model&>(*first), *a);
  EXPECT_EQ(first->robot, *robot);
  EXPECT_EQ(static_cast<const command_log::Model&>(*second), *b);
  EXPECT_EQ(second->robot, std::nullopt);
  // The prefixed read gives the same record as a plain read of the row.
  EXPECT_EQ(*command_log::command_log_from_row(rows->at(0), "A_"), *a);
}

TEST_F(JoinedTest, OwnedRobotWithoutTemplateReadsWithRobotNone) {
  // With enforcement on, SQLite would refuse a robot_id that has no robot. It is switched off for
  // this one insert and back on before the read.
  exec("PRAGMA foreign_keys = OFF");
  exec(
      "INSERT INTO owned_robot (id, robot_id, registration_date, confirmation_date, last_active_date) VALUES "
      "('o1', 'gone', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', "
      "'2025-01-01T00:00:00+00:00')");
  exec("PRAGMA foreign_keys = ON");
  // The row comes back although no robot matches, so the join must keep rows without a partner.
  auto row = conn().query_one(db::joined_select_sql<owned_robot::Entity>());
  ASSERT_TRUE(row.ok() && row->has_value());
  auto read = owned_robot_with_robot_from_row(**row);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->id, "o1");
  // The robot is empty while robot_id still reads "gone" in the JSON below: the link is kept as
  // stored even when its target is missing.
  EXPECT_EQ(read->robot, std::nullopt);
  EXPECT_EQ(
      json::to_string(*read),
      "{\"id\":\"o1\",\"robot_id\":\"gone\",\"nickname\":null,\"registration_date\":\"2025-01-01T00:00:00Z\","
      "\"confirmation_date\":\"2025-01-01T00:00:00Z\",\"last_active_date\":\"2025-01-01T00:00:00Z\","
      "\"created_at\":null,\"updated_at\":null,\"deleted_at\":null,\"robot\":null}");
}

TEST(JoinedJson, PagedListingWritesItsKeysInOrderAroundFlatEntries) {
  CommandLogWithRobot entry;
  entry.id = "c1";
  entry.command = "run";
  entry.status = "success";
  entry.exit_code = 0;
  entry.started_at = DateTime::from_unix(0);
  robot::Model template_record;
  template_record.id = "r1";
  template_record.robot_type = "kestrova";
  // robot_id stays null although a robot is attached; the writer gives each as it stands and does
  // not derive one from the other.
  entry.robot = template_record;
  // 45 entries at 20 a page make three pages of 20, 20 and 5. Page 3 is the last, so has_next is
  // false and has_previous is true. The total is taken as passed in, not counted from the single
  // entry.
  const auto page = db::make_page(std::vector<CommandLogWithRobot>{entry}, 45, 3, 20);
  EXPECT_EQ(
      json::to_string(page),
      "{\"data\":[{\"id\":\"c1\",\"command\":\"run\",\"description\":null,\"status\":\"success\","
      "\"exit_code\":0,\"output\":null,\"error_message\":null,\"robot_id\":null,\"owned_robot_id\":null,"
      "\"execution_time_ms\":null,\"started_at\":\"1970-01-01T00:00:00Z\",\"completed_at\":null,"
      "\"created_at\":null,\"updated_at\":null,\"deleted_at\":null,\"robot\":{\"id\":\"r1\",\"name\":null,"
      "\"long_name\":null,\"description\":null,\"short_description\":null,\"image\":null,"
      "\"robot_type\":\"kestrova\",\"github_url\":null,\"created_at\":null,\"updated_at\":null,"
      "\"deleted_at\":null}}],\"total\":45,\"page\":3,\"page_size\":20,\"total_pages\":3,"
      "\"has_next\":false,\"has_previous\":true}");
}

}  // namespace
}  // namespace quorin
