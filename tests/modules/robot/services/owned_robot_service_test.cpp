#include "modules/robot/services/owned_robot_service.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "modules/registry_test_app.hpp"

namespace quorin::test {
namespace {

class OwnedRobotCommands : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    add_template("tpl-arm", "Kestrova Arm", "kestrova");
  }

  std::string add(std::string_view robot_id, std::string_view nickname_json) {
    json::Value added =
        ok("add_owned_robot", std::string(R"({"request":{"robot_id":")") + std::string(robot_id) +
                                  R"(","nickname":)" + std::string(nickname_json) + "}}");
    return text(added, "id");
  }
  std::int64_t owned_rows() { return count("SELECT COUNT(*) FROM owned_robot"); }
};

TEST_F(OwnedRobotCommands, AddsListsInOrderAndLooksUpWithTemplate) {
  EXPECT_EQ(ok("get_owned_robots"), json::Value(json::Array{}));

  json::Value first = ok("add_owned_robot", R"({"request":{"robot_id":"tpl-arm","nickname":"alpha"}})");
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.as_object().size(), 9u) << "the reply of an add is the bare owned-robot record";
  EXPECT_EQ(first.find("robot"), nullptr);
  EXPECT_TRUE(member(first, "deleted_at").is_null());
  EXPECT_EQ(text(first, "nickname"), "alpha");
  EXPECT_EQ(text(first, "robot_id"), "tpl-arm");
  EXPECT_EQ(text(first, "id").size(), 36u);
  // One clock reading serves all five dates of a new owned robot.
  for (const char* key : {"confirmation_date", "last_active_date", "created_at", "updated_at"}) {
    EXPECT_EQ(member(first, key), member(first, "registration_date")) << key;
  }
  const std::string second = add("tpl-arm", R"("beta")");
  const std::string third = add("tpl-arm", R"("gamma")");

  json::Value listed = ok("get_owned_robots");
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.as_array().size(), 3u);
  EXPECT_EQ(text(listed.as_array()[0], "id"), text(first, "id"));
  EXPECT_EQ(text(listed.as_array()[1], "id"), second);
  EXPECT_EQ(text(listed.as_array()[2], "id"), third);
  EXPECT_EQ(text(member(listed.as_array()[0], "robot"), "name"), "Kestrova Arm");
  EXPECT_EQ(text(member(listed.as_array()[0], "robot"), "robot_type"), "kestrova");

  json::Value by_id = ok("get_owned_robot_by_id", R"({"id":")" + second + R"("})");
  EXPECT_EQ(text(by_id, "nickname"), "beta");
  EXPECT_EQ(text(member(by_id, "robot"), "id"), "tpl-arm");
  json::Value by_nickname = ok("get_owned_robot_by_nickname", R"({"nickname":"gamma"})");
  EXPECT_EQ(text(by_nickname, "id"), third);
}

TEST_F(OwnedRobotCommands, NicknamesAreUniqueExactTextAndOptional) {
  add("tpl-arm", "null");
  ok("add_owned_robot", R"({"request":{"robot_id":"tpl-arm"}})");
  EXPECT_EQ(owned_rows(), 2) << "any number of robots may lack a nickname";
  EXPECT_EQ(count("SELECT COUNT(*) FROM owned_robot WHERE nickname IS NULL"), 2);

  add("tpl-arm", R"("Arm")");
  const std::string duplicate =
      fails("add_owned_robot", R"({"request":{"robot_id":"tpl-arm","nickname":"Arm"}})");
  EXPECT_NE(duplicate.find("UNIQUE constraint failed: owned_robot.nickname"), std::string::npos) << duplicate;
  EXPECT_EQ(owned_rows(), 3);

  add("tpl-arm", R"("arm")");
  add("tpl-arm", R"(" Arm")");
  add("tpl-arm", R"("")");
  EXPECT_EQ(count("SELECT COUNT(*) FROM owned_robot WHERE nickname = ''"), 1);
  fails("add_owned_robot", R"({"request":{"robot_id":"tpl-arm","nickname":""}})");
  EXPECT_EQ(owned_rows(), 6);

  struct Lookup {
    const char* nickname;
    bool found;
  };
  for (const Lookup& lookup : {Lookup{"Arm", true}, Lookup{"arm", true}, Lookup{"ARM", false},
                               Lookup{"Arm ", false}, Lookup{"", true}, Lookup{"nobody", false}}) {
    json::Value args = json::Object{{"nickname", json::Value(lookup.nickname)}};
    json::Value answer = ok_value("get_owned_robot_by_nickname", args);
    EXPECT_EQ(!answer.is_null(), lookup.found) << '"' << lookup.nickname << '"';
    if (lookup.found) {
      EXPECT_EQ(text(answer, "nickname"), lookup.nickname);
    }
  }
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A robot's folder and calibration file are named after its nickname: a nickname too long for
// them is refused when the robot is added, with the reason, and the longest accepted one makes
// both names on a real file system.
TEST_F(OwnedRobotCommands, RefusesNicknamesTooLongToNameTheRobotsFiles) {
  struct Case {
    const char* what;
    std::string nickname;
    bool accepted;
  };
  const Case cases[] = {
      {"200 ASCII characters", std::string(200, 'n'), true},
      {"the longest, 250 bytes", std::string(250, 'a'), true},
      {"one byte more", std::string(251, 'b'), false},
      {"255 bytes, whose calibration file would not fit", std::string(255, 'c'), false},
      // "\xe6\xa9\x9f" is one CJK character, three bytes in UTF-8.
      {"83 CJK characters, 249 bytes", repeated("\xe6\xa9\x9f", 83), true},
      {"84 CJK characters, 252 bytes", repeated("\xe6\xa9\x9f", 84), false},
      {"100 CJK characters, 300 bytes", repeated("\xe6\xa9\x9f", 100), false},
  };
  std::int64_t rows = 0;
  for (const Case& c : cases) {
    json::Value args = json::Object{{"request", json::Object{{"robot_id", json::Value("tpl-arm")},
                                                             {"nickname", json::Value(c.nickname)}}}};
    if (c.accepted) {
      ok_value("add_owned_robot", args);
      ++rows;
    } else {
      const std::string refused = fails_value("add_owned_robot", args);
      EXPECT_NE(
          refused.find("Nickname is too long: it takes " + std::to_string(c.nickname.size()) + " bytes"),
          std::string::npos)
          << c.what << ": " << refused;
    }
    EXPECT_EQ(owned_rows(), rows) << c.what;
  }

  const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / "nickname-files";
  std::filesystem::remove_all(root);
  const std::string longest(owned_robot_service::kMaxNicknameBytes, 'a');
  ASSERT_TRUE(std::filesystem::create_directories(root / longest));
  std::ofstream calibration(root / (longest + ".json"));
  EXPECT_TRUE(calibration.is_open()) << "the longest nickname names its calibration file";
  calibration.close();
  std::filesystem::remove_all(root);
}

TEST_F(OwnedRobotCommands, TemplateMustExistButMayBeSoftDeleted) {
  const std::string refused = fails("add_owned_robot", R"({"request":{"robot_id":"no-such-template"}})");
  EXPECT_NE(refused.find("FOREIGN KEY constraint failed"), std::string::npos) << refused;
  EXPECT_EQ(owned_rows(), 0);

  add_template("tpl-old", "Old", "old");
  sql("UPDATE robot SET deleted_at = '2025-07-15T00:00:00+00:00' WHERE id = 'tpl-old'");
  const std::string id = add("tpl-old", R"("veteran")");
  json::Value read = ok("get_owned_robot_by_id", R"({"id":")" + id + R"("})");
  EXPECT_EQ(text(member(read, "robot"), "id"), "tpl-old") << "a soft-deleted template is still joined";
  EXPECT_FALSE(member(member(read, "robot"), "deleted_at").is_null());
}

TEST_F(OwnedRobotCommands, SoftDeletedRowsAreHiddenButBlockTheirNicknameUntilRemoved) {
  const std::string id = add("tpl-arm", R"("ghost")");
  sql("UPDATE owned_robot SET deleted_at = '2025-07-15T00:00:00+00:00' WHERE id = ?", {db::SqlValue(id)});

  EXPECT_EQ(ok("get_owned_robots"), json::Value(json::Array{}));
  EXPECT_TRUE(ok("get_owned_robot_by_id", R"({"id":")" + id + R"("})").is_null());
  EXPECT_TRUE(ok("get_owned_robot_by_nickname", R"({"nickname":"ghost"})").is_null());
  fails("add_owned_robot", R"({"request":{"robot_id":"tpl-arm","nickname":"ghost"}})");

  EXPECT_TRUE(ok("delete_owned_robot", R"({"id":")" + id + R"("})").is_null());
  EXPECT_EQ(owned_rows(), 0);
  add("tpl-arm", R"("ghost")");
}

TEST_F(OwnedRobotCommands, LookupByIdIsExact) {
  const std::string id = add("tpl-arm", R"("exact")");
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(ok("get_owned_robot_by_id", R"({"id":")" + upper + R"("})").is_null());
  EXPECT_TRUE(ok("get_owned_robot_by_id", R"({"id":" )" + id + R"("})").is_null());
  EXPECT_TRUE(ok("get_owned_robot_by_id", R"({"id":"unknown"})").is_null());
}

TEST_F(OwnedRobotCommands, DeleteIsHardKeepsLogRowsAndIgnoresUnknownIds) {
  const std::string id = add("tpl-arm", R"("doomed")");
  sql("INSERT INTO command_log (id, command, status, started_at, owned_robot_id) VALUES "
      "('log-1', 'python run.py', 'running', '2025-07-14T09:30:09+00:00', ?)",
      {db::SqlValue(id)});

  EXPECT_TRUE(ok("delete_owned_robot", R"({"id":")" + id + R"("})").is_null());
  EXPECT_EQ(owned_rows(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_log WHERE id = 'log-1' AND owned_robot_id IS NULL"), 1);

  EXPECT_TRUE(ok("delete_owned_robot", R"({"id":")" + id + R"("})").is_null());
  EXPECT_TRUE(ok("delete_owned_robot", R"({"id":"never-there"})").is_null());
}

TEST_F(OwnedRobotCommands, FailedDeleteIsReportedNotAnsweredNull) {
  const std::string id = add("tpl-arm", R"("guarded")");
  sql("CREATE TRIGGER keep_owned BEFORE DELETE ON owned_robot BEGIN SELECT RAISE(ABORT, 'kept by test'); "
      "END");
  const std::string refused = fails("delete_owned_robot", R"({"id":")" + id + R"("})");
  EXPECT_NE(refused.find("kept by test"), std::string::npos) << refused;
  EXPECT_EQ(owned_rows(), 1);
}

TEST(OwnedRobotCommandsWithoutDatabase, RejectEveryCommandButStillCheckArgumentsFirst) {
  RegistryTestApp app;
  struct Case {
    const char* command;
    const char* args;
  };
  for (const Case& c : {Case{"add_owned_robot", R"({"request":{"robot_id":"x"}})"},
                        Case{"get_owned_robots", "{}"}, Case{"get_owned_robot_by_id", R"({"id":"x"})"},
                        Case{"get_owned_robot_by_nickname", R"({"nickname":"x"})"},
                        Case{"delete_owned_robot", R"({"id":"x"})"}}) {
    auto answer = app.call(c.command, c.args);
    ASSERT_FALSE(answer.ok()) << c.command;
    EXPECT_EQ(answer.error(), "Database not initialized") << c.command;
  }
  auto missing = app.call("add_owned_robot", R"({"request":{"nickname":"x"}})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("invalid args `request` for command `add_owned_robot`: ", 0), 0u)
      << missing.error();
}

}  // namespace
}  // namespace quorin::test
