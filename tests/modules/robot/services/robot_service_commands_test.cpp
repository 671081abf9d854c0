/*
 * Checks the robot template commands through the registry: listing, reading by id, and the upsert
 * that finds a template or inserts one. The fixture seeds two live templates and a soft-deleted
 * one, and the expected row counts build on those three. The upsert looks for the trimmed robot
 * type first, then for the trimmed name, and inserts when neither finds a live template. The last
 * tests make the arguments, the table or the database unusable and expect an error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "modules/registry_test_app.hpp"
#include "modules/robot/services/robot_service.hpp"

namespace quorin::test {
namespace {

// The seeded templates' time as the replies write it; an upsert that only finds a template must
// leave updated_at at this value.
constexpr const char* kSeededTime = "2025-07-14T09:30:09Z";

// "tpl-leader" has no robot type, so only its name can find it; "tpl-gone" has both but is
// soft-deleted, so neither may find it.
class RobotTemplateCommands : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    add_template("tpl-kestrova", "Kestrova Arm", "kestrova");
    add_template("tpl-leader", "Leader", std::nullopt);
    add_template("tpl-gone", "Gone", "gone");
    sql("UPDATE robot SET deleted_at = '2025-07-15T00:00:00+00:00' WHERE id = 'tpl-gone'");
  }
  // Includes soft-deleted templates, so every test starts at three.
  std::int64_t templates() { return count("SELECT COUNT(*) FROM robot"); }
};

TEST_F(RobotTemplateCommands, ListAndReadSeeLiveTemplatesOnly) {
  json::Value all = ok("get_all_robots");
  ASSERT_TRUE(all.is_array());
  EXPECT_EQ(all.as_array().size(), 2u);
  // Only membership is checked; the order of the list is left open.
  for (const json::Value& robot : all.as_array()) EXPECT_NE(text(robot, "id"), "tpl-gone");

  json::Value read = ok("get_robot_by_id", R"({"id":"tpl-kestrova"})");
  EXPECT_EQ(text(read, "name"), "Kestrova Arm");
  EXPECT_EQ(text(read, "robot_type"), "kestrova");
  EXPECT_EQ(read.as_object().size(), 11u);
  EXPECT_TRUE(member(read, "description").is_null());
  EXPECT_EQ(text(read, "created_at"), kSeededTime);

  // Soft-deleted, unknown, untrimmed and wrongly cased ids all answer null rather than an error.
  for (const char* id : {"tpl-gone", "unknown", " tpl-kestrova", "TPL-KESTROVA"}) {
    EXPECT_TRUE(ok_value("get_robot_by_id", json::Object{{"id", json::Value(id)}}).is_null()) << id;
  }

  sql("UPDATE robot SET deleted_at = '2025-07-15T00:00:00+00:00'");
  EXPECT_EQ(ok("get_all_robots"), json::Value(json::Array{}));
}

TEST_F(RobotTemplateCommands, UpsertFindsByTrimmedTypeThenNameElseInserts) {
  struct Case {
    const char* args;
    const char* found_id;  // nullptr: a new template is inserted
    // The name and type to be stored; read only for cases that insert.
    std::optional<std::string> new_name;
    std::optional<std::string> new_type;
  };
  // Type wins over name: "kestrova" with "Leader" finds tpl-kestrova, and the name counts only
  // when the type is blank or unknown. Matching respects case, so "Kestrova" inserts. Trimming
  // touches the ends alone: " My  Arm " is stored as "My  Arm". The snake_case keys of the last
  // case are ignored, which leaves a blank request.
  const Case cases[] = {
      {R"({"robotType":"kestrova"})", "tpl-kestrova", {}, {}},
      {R"({"robotType":"  kestrova\t\n"})", "tpl-kestrova", {}, {}},
      {R"({"robotType":"\u00a0\u3000kestrova\u2029"})", "tpl-kestrova", {}, {}},
      {R"({"robotType":"kestrova","robotName":"Leader"})", "tpl-kestrova", {}, {}},
      {R"({"robotType":"unknown","robotName":"Leader"})", "tpl-leader", {}, {}},
      {R"({"robotType":"  ","robotName":" Leader "})", "tpl-leader", {}, {}},
      {R"({"robotName":"Kestrova Arm","robotType":null})", "tpl-kestrova", {}, {}},
      {R"({"robotType":"Kestrova"})", nullptr, std::nullopt, "Kestrova"},
      {R"({"robotType":" so100 follower ","robotName":" My  Arm "})", nullptr, "My  Arm", "so100 follower"},
      {R"({"robotType":"gone","robotName":"Gone"})", nullptr, "Gone", "gone"},
      {R"({"robotName":"leader"})", nullptr, "leader", std::nullopt},
      {R"({"robotType":" \t ","robotName":""})", nullptr, std::nullopt, std::nullopt},
      {R"({})", nullptr, std::nullopt, std::nullopt},
      {R"({"robot_type":"kestrova","robot_name":"Leader"})", nullptr, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    json::Value answer = ok("upsert_robot_template", c.args);
    if (c.found_id != nullptr) {
      EXPECT_EQ(text(answer, "id"), c.found_id);
      EXPECT_EQ(text(answer, "updated_at"), kSeededTime) << "a found template is returned unchanged";
      EXPECT_EQ(templates(), 3);
      continue;
    }
    // The three seeded templates and the new one.
    EXPECT_EQ(templates(), 4);
    EXPECT_EQ(text(answer, "id").size(), 36u);
    // A blank name or type is stored as null, not as empty text.
    EXPECT_EQ(member(answer, "name"), c.new_name ? json::Value(*c.new_name) : json::Value(nullptr));
    EXPECT_EQ(member(answer, "robot_type"), c.new_type ? json::Value(*c.new_type) : json::Value(nullptr));
    EXPECT_FALSE(member(answer, "created_at").is_null());
    EXPECT_TRUE(member(answer, "deleted_at").is_null());
    json::Value stored = ok_value("get_robot_by_id", json::Object{{"id", member(answer, "id")}});
    EXPECT_EQ(stored, answer);
    // Back to the three seeded templates, or the counts would grow from case to case and an
    // inserted template could be found by a later one.
    sql("DELETE FROM robot WHERE id NOT IN ('tpl-kestrova', 'tpl-leader', 'tpl-gone')");
  }
  // A name match leaves the template's missing robot type missing.
  EXPECT_TRUE(member(ok("get_robot_by_id", R"({"id":"tpl-leader"})"), "robot_type").is_null());
}

// A blank type without a name leaves nothing to search by, so equal requests do not find each
// other's template: three seeded and two new make five.
TEST_F(RobotTemplateCommands, BlankUpsertsEachInsertAnotherTemplate) {
  const std::string first = text(ok("upsert_robot_template", R"({"robotType":"   "})"), "id");
  const std::string second = text(ok("upsert_robot_template", R"({"robotType":"   "})"), "id");
  EXPECT_NE(first, second);
  EXPECT_EQ(templates(), 5);
}

TEST_F(RobotTemplateCommands, UndecodableArgumentInsertsNothing) {
  // A number is no robot type: decoding fails before the table is touched.
  const std::string refused = fails("upsert_robot_template", R"({"robotType":7})");
  EXPECT_EQ(refused.rfind("invalid args `robotType` for command `upsert_robot_template`: ", 0), 0u)
      << refused;
  EXPECT_EQ(templates(), 3);
}

TEST_F(RobotTemplateCommands, FailedLookupAddsNoTemplate) {
  // The lookup now fails for want of its table, while the rows can still be counted under the new
  // name. The error must reach the caller rather than pass for "not found".
  sql("ALTER TABLE robot RENAME TO robot_elsewhere");
  const std::string refused = fails("upsert_robot_template", R"({"robotType":"kestrova"})");
  EXPECT_NE(refused.find("no such table"), std::string::npos) << refused;
  EXPECT_EQ(count("SELECT COUNT(*) FROM robot_elsewhere"), 3);
}

TEST(RobotTemplateCommandsWithoutDatabase, RejectEveryCommand) {
  RegistryTestApp app;
  for (const char* command : {"get_all_robots", "get_robot_by_id", "upsert_robot_template"}) {
    // One set of arguments serves all three commands, since keys that a command does not know are
    // ignored; what remains to refuse is the absent database.
    auto answer = app.call(command, R"({"id":"x","robotType":"kestrova"})");
    ASSERT_FALSE(answer.ok()) << command;
    EXPECT_EQ(answer.error(), "Database not initialized") << command;
  }
}

}  // namespace
}  // namespace quorin::test
