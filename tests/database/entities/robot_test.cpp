/*
 * Checks the record made for a new robot template and the two text forms of its dates, one in the
 * database and one in JSON. Records are built as change sets, inserted, and then compared with the
 * raw column text, with the decoded row or with the serialized model. Tests that need storage use
 * a database of their own, so they can count rows without cleaning up.
 */
#include "database/entities/robot.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "database/temp_db.hpp"

namespace quorin::robot {
namespace {

using RobotTest = quorin::testing::DatabaseTest;

TEST(NewRobotRecord, SetsEveryColumnWithAFreshId) {
  const ChangeSet a = new_robot_record();
  const ChangeSet b = new_robot_record();
  // The pattern is that of a version 7 UUID: the third group starts with 7 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(
      a.value(&Model::id), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a.value(&Model::id);
  // Version 7 ids begin with a timestamp, so a later id sorts higher; two made within the same
  // millisecond must keep that order too.
  EXPECT_LT(a.value(&Model::id), b.value(&Model::id));
  for (std::size_t i = 0; i < db::column_count<Entity>; ++i) {
    // Columns without a value are Set as well, to null, which makes an insert name every column.
    EXPECT_EQ(a.state_at(i), db::ValueState::Set) << i;
  }
  EXPECT_EQ(a.value(&Model::name), std::nullopt);
  EXPECT_EQ(a.value(&Model::robot_type), std::nullopt);
  ASSERT_TRUE(a.value(&Model::created_at) && a.value(&Model::updated_at));
  // Less-or-equal allows for one shared clock reading as well as two successive ones.
  EXPECT_LE(*a.value(&Model::created_at), *a.value(&Model::updated_at));
  EXPECT_EQ(a.value(&Model::deleted_at), std::nullopt);
}

TEST_F(RobotTest, DateTimesAreStoredWithTheFewestFractionDigitsAndReadBack) {
  struct Case {
    DateTime value;
    std::string stored;
    std::string json;
  };
  const std::int64_t t = 1'752'485'409;  // 2025-07-14T09:30:09Z
  // The fraction takes 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing:
  // 250'000'000 ns gives .250, 1'000 ns gives .000001, and 100 ns needs all nine digits.
  const Case cases[] = {
      {DateTime::from_unix(t), "2025-07-14T09:30:09+00:00", "2025-07-14T09:30:09Z"},
      {DateTime::from_unix(t, 250'000'000), "2025-07-14T09:30:09.250+00:00", "2025-07-14T09:30:09.250Z"},
      {DateTime::from_unix(t, 1'000), "2025-07-14T09:30:09.000001+00:00", "2025-07-14T09:30:09.000001Z"},
      {DateTime::from_unix(t, 100), "2025-07-14T09:30:09.000000100+00:00", "2025-07-14T09:30:09.000000100Z"},
  };
  for (const Case& c : cases) {
    ChangeSet record = new_robot_record();
    record.set(&Model::created_at, c.value);
    auto inserted = db::insert<Entity>(conn(), record);
    ASSERT_TRUE(inserted.ok()) << inserted.error();
    EXPECT_EQ(inserted->created_at, c.value);
    // Selecting the column directly shows the stored text itself, which a decoded DateTime would
    // hide.
    auto raw = conn().query_one("SELECT created_at FROM robot WHERE id = ?",
                                {db::SqlValue(record.value(&Model::id))});
    ASSERT_TRUE(raw.ok() && raw->has_value());
    EXPECT_EQ((*raw)->values().at(0).as_text(), c.stored);
    const std::string text = json::to_string(*inserted);
    EXPECT_NE(text.find("\"created_at\":\"" + c.json + "\""), std::string::npos) << text;
  }
}

TEST_F(RobotTest, TemplateWithoutOptionalTextsReadsAndWritesThemAsNull) {
  auto inserted = db::insert<Entity>(conn(), new_robot_record());
  ASSERT_TRUE(inserted.ok());
  auto rows = conn().query(db::select_sql<Entity>());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  auto read = robot_from_row(rows->front());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, *inserted);
  Model fixed = *read;
  fixed.created_at = DateTime::from_unix(0);
  fixed.updated_at = std::nullopt;
  fixed.id = "r1";
  EXPECT_EQ(json::to_string(fixed),
            "{\"id\":\"r1\",\"name\":null,\"long_name\":null,\"description\":null,\"short_description\":null,"
            "\"image\":null,\"robot_type\":null,\"github_url\":null,\"created_at\":\"1970-01-01T00:00:00Z\","
            "\"updated_at\":null,\"deleted_at\":null}");
}

}  // namespace
}  // namespace quorin::robot
