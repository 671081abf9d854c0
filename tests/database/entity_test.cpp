/*
 * Exercises the generic insert, find and update functions against a real database, using the robot
 * and owned-robot entities as samples. A change set marks each column as set or not, and those
 * marks decide what a statement writes; the functions then hand back the row as a model. The tests
 * compare that returned model with a separate read by id, so a result that differs from the stored
 * row is caught.
 */
#include "database/entity.hpp"

#include <gtest/gtest.h>

#include "database/entities/owned_robot.hpp"
#include "database/entities/robot.hpp"
#include "database/temp_db.hpp"

namespace quorin::db {
namespace {

using EntityTest = quorin::testing::DatabaseTest;

// Reads the row again by its id, independently of what insert or update returned. If it is not
// found, the expectation fails and an empty model comes back, so the caller's comparison can go on
// without dereferencing nothing.
robot::Model stored_robot(Connection& conn, std::string_view id) {
  auto found = find_by_id<robot::Entity>(conn, id);
  EXPECT_TRUE(found.ok() && found->has_value());
  return found.ok() && *found ? **found : robot::Model{};
}

TEST(QuoteIdentifier, DoublesQuotesInsideTheName) {
  EXPECT_EQ(quote_identifier("robot"), "\"robot\"");
  // A quote inside a name is doubled, so a"b becomes "a""b" and cannot end the identifier early.
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_identifier(""), "\"\"");
}

TEST_F(EntityTest, InsertWritesSetColumnsAndReadsTheRowBack) {
  robot::ChangeSet record;
  record.set(&robot::Model::id, "r1");
  record.set(&robot::Model::name, "Arm");
  record.set(&robot::Model::created_at, DateTime::from_unix(1'752'485'409));
  // A column that is not set is left out of the insert and stored as NULL.
  EXPECT_EQ(record.state(&robot::Model::long_name), ValueState::NotSet);
  EXPECT_EQ(record.state(&robot::Model::name), ValueState::Set);

  auto inserted = insert<robot::Entity>(conn(), record);
  ASSERT_TRUE(inserted.ok()) << inserted.error();
  EXPECT_EQ(inserted->id, "r1");
  EXPECT_EQ(inserted->name, "Arm");
  EXPECT_EQ(inserted->long_name, std::nullopt);
  EXPECT_EQ(inserted->created_at, record.value(&robot::Model::created_at));
  EXPECT_EQ(stored_robot(conn(), "r1"), *inserted);
}

TEST_F(EntityTest, InsertRefusedByTheDatabaseStoresNothing) {
  // No robot has this id, so the foreign key on robot_id fails. SQLite reports its extended code
  // here: 787 is 19, a constraint failure, plus 3 times 256 for the foreign key kind.
  auto owned = insert<owned_robot::Entity>(conn(), owned_robot::new_owned_robot_record("no-such-template"));
  ASSERT_FALSE(owned.ok());
  EXPECT_EQ(owned.error(),
            "Execution Error: error returned from database: (code: 787) FOREIGN KEY constraint failed");
  auto count = conn().query_one("SELECT count(*) FROM owned_robot");
  EXPECT_EQ((*count)->values().at(0).as_integer(), 0);
}

TEST_F(EntityTest, UpdateWritesOnlyTheColumnsThatAreSet) {
  auto original = insert<robot::Entity>(conn(), robot::new_robot_record());
  ASSERT_TRUE(original.ok());
  robot::Model changed = *original;
  changed.name = "not written";  // unchanged entries keep the stored value
  // from_model takes over the values but marks none of them for writing. The id still tells update
  // which row to change, while the altered name is ignored.
  robot::ChangeSet changes = robot::ChangeSet::from_model(changed);
  const DateTime when = DateTime::from_unix(1'752'485'409, 250'000'000);
  changes.set(&robot::Model::deleted_at, when);
  changes.set(&robot::Model::updated_at, when);

  auto updated = update<robot::Entity>(conn(), changes);
  ASSERT_TRUE(updated.ok()) << updated.error();
  robot::Model expected = *original;
  expected.deleted_at = when;
  expected.updated_at = when;
  // Equality with the original plus two dates shows that name kept its stored null and that no
  // other column moved.
  EXPECT_EQ(*updated, expected);
  EXPECT_EQ(stored_robot(conn(), original->id), expected);
}

TEST_F(EntityTest, UpdateThatWouldWriteNothingIsRefused) {
  auto original = insert<robot::Entity>(conn(), robot::new_robot_record());
  ASSERT_TRUE(original.ok());
  // With no column set there is nothing to put in the SET clause, so the call fails with an error
  // instead of reporting success.
  auto nothing = update<robot::Entity>(conn(), robot::ChangeSet::from_model(*original));
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), "Custom Error: an update must set at least one column");

  robot::Model ghost = *original;
  ghost.id = "no-such-id";
  // update_model does have columns to write, but no row carries this id; matching nothing is an
  // error, not a silent success.
  auto missing = update_model<robot::Entity>(conn(), ghost);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "None of the records are updated");
}

TEST_F(EntityTest, UpdateOfAWholeRecordWritesEveryColumn) {
  robot::ChangeSet record = robot::new_robot_record();
  record.set(&robot::Model::name, "Arm");
  record.set(&robot::Model::robot_type, "kestrova");
  auto original = insert<robot::Entity>(conn(), record);
  ASSERT_TRUE(original.ok());
  // Null members are written too: name goes from "Arm" to null and created_at loses its date. The
  // 1000 ns in deleted_at checks that a microsecond survives the round trip.
  robot::Model replacement{.id = original->id,
                           .name = std::nullopt,
                           .long_name = "L",
                           .description = "D",
                           .short_description = "S",
                           .image = "I",
                           .robot_type = "other",
                           .github_url = "G",
                           .created_at = std::nullopt,
                           .updated_at = DateTime::from_unix(5),
                           .deleted_at = DateTime::from_unix(6, 1000)};
  auto updated = update_model<robot::Entity>(conn(), replacement);
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ(*updated, replacement);
  EXPECT_EQ(stored_robot(conn(), original->id), replacement);
}

}  // namespace
}  // namespace quorin::db
