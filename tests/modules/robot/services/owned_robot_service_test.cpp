/*
 * Drives the owned-robot commands through the registry as JSON, then checks both the replies and
 * the rows left in the database. The fixture seeds one template that the added robots point at, so
 * a test adds robots, changes rows by SQL where no command does it, and counts what remains. Row
 * counts include soft-deleted rows while the read commands hide them, and several tests rest on
 * that difference. Nickname rules are checked by exact error text, against real files, and with
 * two processes writing to one database. The tests at the edges need no database: one calls the
 * nickname check directly, another sends commands to an app that has none.
 */
#include "modules/robot/services/owned_robot_service.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/platform/whole_file.hpp"
#include "core/types/utf8.hpp"
#include "modules/registry_test_app.hpp"
#include "support/files.hpp"
#include "support/quorin_ipc.hpp"
#include "support/temp_folder.hpp"

namespace quorin::test {
namespace {

// Every test starts with the template "tpl-arm" and no owned robots. The template has to be there
// first, because a foreign key refuses an owned robot whose robot_id matches no template.
class OwnedRobotCommands : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    add_template("tpl-arm", "Kestrova Arm", "kestrova");
  }

  // Adds a robot that must be accepted and returns its new id. The nickname is pasted in as raw
  // JSON, so a caller passes "null" or a string with its own quotes; both arguments must already
  // be escaped for JSON.
  std::string add(std::string_view robot_id, std::string_view nickname_json) {
    json::Value added =
        ok("add_owned_robot", std::string(R"({"request":{"robot_id":")") + std::string(robot_id) +
                                  R"(","nickname":)" + std::string(nickname_json) + "}}");
    return text(added, "id");
  }
  // Counts soft-deleted rows too, unlike get_owned_robots, so a row that is merely hidden still
  // shows up here.
  std::int64_t owned_rows() { return count("SELECT COUNT(*) FROM owned_robot"); }
};

TEST_F(OwnedRobotCommands, AddsListsInOrderAndLooksUpWithTemplate) {
  // No robots is an empty array, not null.
  EXPECT_EQ(ok("get_owned_robots"), json::Value(json::Array{}));

  json::Value first = ok("add_owned_robot", R"({"request":{"robot_id":"tpl-arm","nickname":"alpha"}})");
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.as_object().size(), 9u) << "the reply of an add is the bare owned-robot record";
  // The joined template appears under "robot" in the read commands only; an add answers without
  // it.
  EXPECT_EQ(first.find("robot"), nullptr);
  EXPECT_TRUE(member(first, "deleted_at").is_null());
  EXPECT_EQ(text(first, "nickname"), "alpha");
  EXPECT_EQ(text(first, "robot_id"), "tpl-arm");
  // The request carries no id: the reply brings a generated one of 36 characters.
  EXPECT_EQ(text(first, "id").size(), 36u);
  // One clock reading serves all five dates of a new owned robot.
  for (const char* key : {"confirmation_date", "last_active_date", "created_at", "updated_at"}) {
    EXPECT_EQ(member(first, key), member(first, "registration_date")) << key;
  }
  const std::string second = add("tpl-arm", R"("beta")");
  const std::string third = add("tpl-arm", R"("gamma")");

  // The list follows the order of adding, and each entry carries its template.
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
  // A missing nickname and an explicit null are both stored as SQL NULL, and SQLite's UNIQUE
  // constraint takes NULLs as different from one another.
  ok("add_owned_robot", R"({"request":{"robot_id":"tpl-arm"}})");
  EXPECT_EQ(owned_rows(), 2) << "any number of robots may lack a nickname";
  EXPECT_EQ(count("SELECT COUNT(*) FROM owned_robot WHERE nickname IS NULL"), 2);

  add("tpl-arm", R"("Arm")");
  // An exact duplicate is reported in the database's own constraint text, not in the wording used
  // for case twins.
  const std::string duplicate =
      fails("add_owned_robot", R"({"request":{"robot_id":"tpl-arm","nickname":"Arm"}})");
  EXPECT_NE(duplicate.find("UNIQUE constraint failed: owned_robot.nickname"), std::string::npos) << duplicate;
  EXPECT_EQ(owned_rows(), 3);

  add("tpl-arm", R"("Arm2")");
  // A leading blank is part of the nickname: " Arm" is neither trimmed nor taken for "Arm".
  add("tpl-arm", R"(" Arm")");
  // An empty nickname could name no file: it is refused, as the other names that cannot be.
  fails("add_owned_robot", R"({"request":{"robot_id":"tpl-arm","nickname":""}})");
  // Two without a nickname, then "Arm", "Arm2" and " Arm"; the refused duplicate and the refused
  // empty one left nothing.
  EXPECT_EQ(owned_rows(), 5);

  struct Lookup {
    const char* nickname;
    bool found;
  };
  // The lookup neither folds case, trims nor matches prefixes. The empty text finds nothing,
  // although two rows have no nickname: NULL is not "".
  for (const Lookup& lookup :
       {Lookup{"Arm", true}, Lookup{"Arm2", true}, Lookup{"arm", false}, Lookup{"ARM", false},
        Lookup{"Arm ", false}, Lookup{"", false}, Lookup{"nobody", false}}) {
    json::Value args = json::Object{{"nickname", json::Value(lookup.nickname)}};
    json::Value answer = ok_value("get_owned_robot_by_nickname", args);
    EXPECT_EQ(!answer.is_null(), lookup.found) << '"' << lookup.nickname << '"';
    if (lookup.found) {
      EXPECT_EQ(text(answer, "nickname"), lookup.nickname);
    }
  }
}

// One table of nicknames and verdicts, shared with the page's own check, which must give the same.
struct NicknameCase {
  // Only labels failures, as the nickname itself may be long or unprintable.
  std::string what;
  std::string nickname;
  // The exact error text expected, or nullopt when the nickname must be accepted.
  std::optional<std::string> refused;
};

// Reads the shared table from the source tree; QUORIN_SOURCE_DIR must name that tree's root, since
// the path is built from it.
std::vector<NicknameCase> nickname_cases() {
  const char* source = std::getenv("QUORIN_SOURCE_DIR");
  EXPECT_NE(source, nullptr);
  const std::string text = test::slurp(std::filesystem::path(source) / "tests/support/nickname_cases.json");
  EXPECT_FALSE(text.empty());
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << parsed.error();
  std::vector<NicknameCase> cases;
  for (const json::Value& item : parsed->as_array()) {
    NicknameCase c{item.find("what")->as_string(), {}, std::nullopt};
    const json::Value* repeat = item.find("repeat");
    // Long nicknames are written short: "ab" with a repeat of 3 becomes "ababab". Without the key
    // the text is taken once; a repeat that is no integer gives an empty nickname.
    const std::int64_t times = repeat != nullptr ? repeat->as_i64().value_or(0) : 1;
    for (std::int64_t i = 0; i < times; ++i) c.nickname += item.find("nickname")->as_string();
    // Each item must have the key "refused", with null for an accepted nickname; the pointer is
    // used without a check for a missing key.
    if (const json::Value* refused = item.find("refused"); !refused->is_null())
      c.refused = refused->as_string();
    cases.push_back(std::move(c));
  }
  return cases;
}

// A robot's folder and calibration file are named after its nickname: a nickname that cannot
// name them, here or on Windows, is refused when the robot is added, with the reason, and no row
// is left; every accepted one makes the folder and the calibration file, through the writer's
// temporary file, on a real file system.
TEST_F(OwnedRobotCommands, RefusesNicknamesThatCannotNameTheRobotsFiles) {
  const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / "nickname-files";
  // Leftovers of an earlier run must go first: create_directories returns false for a folder that
  // already exists, which would fail the assertion below.
  std::filesystem::remove_all(root);
  ASSERT_TRUE(std::filesystem::create_directories(root));
  const std::vector<NicknameCase> cases = nickname_cases();
  ASSERT_FALSE(cases.empty());
  // Rises only with accepted nicknames, so a refusal that still left a row fails at its own case.
  std::int64_t rows = 0;
  for (const NicknameCase& c : cases) {
    json::Value args = json::Object{{"request", json::Object{{"robot_id", json::Value("tpl-arm")},
                                                             {"nickname", json::Value(c.nickname)}}}};
    if (!c.refused) {
      ok_value("add_owned_robot", args);
      ++rows;
      // create_directory returns false when the folder exists, so this also shows that no two
      // accepted nicknames share a folder on this file system.
      ASSERT_TRUE(std::filesystem::create_directory(root / c.nickname)) << c.what;
      // The suffix makes this name longer than the folder's, so a nickname that just fits as a
      // folder could still fail here. A result of 0 means the file was written.
      EXPECT_EQ(platform::replace_file_contents(root / (c.nickname + ".json"), "{}"), 0) << c.what;
      EXPECT_EQ(platform::replace_file_contents(root / c.nickname / "remote_config.json", "{}"), 0) << c.what;
    } else {
      EXPECT_EQ(fails_value("add_owned_robot", args), *c.refused) << c.what;
    }
    EXPECT_EQ(owned_rows(), rows) << c.what;
  }
  std::filesystem::remove_all(root);
}

// Windows names files without regard to case: a second robot whose nickname differs from the
// first's in case alone would write over the first's folder and calibration file.
TEST_F(OwnedRobotCommands, RefusesANicknameThatDiffersFromAnotherInLetterCaseAlone) {
  add("tpl-arm", R"("alpha")");
  // "ärm", "στ", "арм" (Cyrillic) and "łódź".
  for (const char* lower : {"\xC3\xA4rm", "\xCF\x83\xCF\x84", "\xD0\xB0\xD1\x80\xD0\xBC",
                            "\xC5\x82\xC3\xB3"
                            "d\xC5\xBA"}) {
    // These letters lie outside ASCII, where SQLite's built-in NOCASE and lower() change nothing,
    // so their twins below are caught only by folding that knows Unicode.
    ok_value("add_owned_robot", json::Object{{"request", json::Object{{"robot_id", json::Value("tpl-arm")},
                                                                      {"nickname", json::Value(lower)}}}});
  }
  const std::string ghost = add("tpl-arm", R"("Ghost")");
  // The row is hidden from the read commands but kept, and "ghost" below must still collide with
  // it.
  sql("UPDATE owned_robot SET deleted_at = '2025-07-15T00:00:00+00:00' WHERE id = ?", {db::SqlValue(ghost)});
  struct Twin {
    const char* nickname;
    const char* of;
  };
  // Each twin is tried against the stored nickname it collides with. Some literals are split
  // before "d" because a \x escape takes in every hex digit that follows, and "d" is one.
  for (const Twin twin : {Twin{"Alpha", "alpha"}, Twin{"ALPHA", "alpha"}, Twin{"ghost", "Ghost"},
                          Twin{"\xC3\x84rm", "\xC3\xA4rm"}, Twin{"\xCE\xA3\xCE\xA4", "\xCF\x83\xCF\x84"},
                          Twin{"\xD0\x90\xD1\x80\xD0\xBC", "\xD0\xB0\xD1\x80\xD0\xBC"},
                          Twin{"\xC5\x81\xC3\xB3"
                               "d\xC5\xBA",
                               "\xC5\x82\xC3\xB3"
                               "d\xC5\xBA"}}) {
    json::Value args = json::Object{{"request", json::Object{{"robot_id", json::Value("tpl-arm")},
                                                             {"nickname", json::Value(twin.nickname)}}}};
    // The message quotes the stored robot's nickname in its own spelling, not the one asked for.
    EXPECT_EQ(fails_value("add_owned_robot", args),
              std::string("Nickname cannot name the robot's files: the robot \"") + twin.of +
                  "\" has it in other letter case, and Windows names both robots' files alike")
        << twin.nickname;
  }
  // "alpha", the four non-ASCII nicknames and "Ghost" make six; no twin added a row.
  EXPECT_EQ(owned_rows(), 6) << "the soft-deleted \"Ghost\" is still a row";
  // Unicode's case folding beyond the two-byte letters: Latin Extended Additional ("Ạ"), the
  // full-width forms ("Ａ"), the title-case digraph ("ǅ" beside "ǆ") and Armenian ("Ա").
  struct Pair {
    const char* first;
    const char* second;
  };
  for (const Pair pair :
       {Pair{"\xE1\xBA\xA1", "\xE1\xBA\xA0"}, Pair{"\xEF\xBD\x81", "\xEF\xBC\xA1"},
        Pair{"\xC7\x86", "\xC7\x84"}, Pair{"\xC7\x86", "\xC7\x85"}, Pair{"\xD5\xA1", "\xD4\xB1"}}) {
    // The digraph is the first of two pairs, so its row from the earlier pair must go or the add
    // below would break the UNIQUE constraint. For the other pairs this deletes nothing.
    sql("DELETE FROM owned_robot WHERE nickname = ?", {db::SqlValue(std::string(pair.first))});
    add("tpl-arm", json::to_string(json::Value(pair.first)));
    EXPECT_EQ(fails_value("add_owned_robot",
                          json::Object{{"request", json::Object{{"robot_id", json::Value("tpl-arm")},
                                                                {"nickname", json::Value(pair.second)}}}}),
              std::string("Nickname cannot name the robot's files: the robot \"") + pair.first +
                  "\" has it in other letter case, and Windows names both robots' files alike")
        << pair.second;
  }
  add("tpl-arm", R"("alpha2")");
  // The same text is no case twin: the case check lets it through and the constraint refuses it.
  const std::string same =
      fails("add_owned_robot", R"({"request":{"robot_id":"tpl-arm","nickname":"alpha"}})");
  EXPECT_NE(same.find("UNIQUE constraint failed: owned_robot.nickname"), std::string::npos) << same;
}

// A robot's runs are kept under its nickname without one leading "@": "@arm" beside "arm" would
// share one run, so the second is refused with the reason, either way round and in other case;
// "@@arm" is bare "@arm", another robot.
TEST_F(OwnedRobotCommands, RefusesANicknameWhoseBareFormIsAnotherRobots) {
  add("tpl-arm", R"("arm")");
  add("tpl-arm", R"("@bot")");
  struct Twin {
    const char* nickname;
    std::string error;
  };
  // Follows the stored robot's nickname in the message, hence the closing quote at its start.
  const std::string shared =
      "\" already: a robot's runs are kept under its nickname without a leading \"@\", "
      "and both robots would share one run";
  // "@arm" loses its "@" and meets "arm"; "bot" meets the bare form of "@bot". "@Arm" matches
  // "arm" only once case is ignored as well, and is then reported as a case twin.
  for (const Twin& twin :
       {Twin{"@arm", "Nickname names the robot \"arm" + shared},
        Twin{"bot", "Nickname names the robot \"@bot" + shared},
        Twin{"@Arm",
             "Nickname cannot name the robot's files: the robot \"arm\" has it in other letter case, and "
             "Windows names both robots' files alike"}}) {
    EXPECT_EQ(fails_value("add_owned_robot",
                          json::Object{{"request", json::Object{{"robot_id", json::Value("tpl-arm")},
                                                                {"nickname", json::Value(twin.nickname)}}}}),
              twin.error)
        << twin.nickname;
  }
  add("tpl-arm", R"("@@arm")");
  // "arm", "@bot" and "@@arm"; the three refused ones left no row.
  EXPECT_EQ(owned_rows(), 3);
}

// Two programs on one database add case twins, or bare-nickname twins, at the same moment, many
// times over: one of each pair is kept, the other refused with the reason, never both.
TEST_F(OwnedRobotCommands, TwoProgramsAddingTwinsAtOnceKeepOne) {
  // The programs' data folder is a link to the test database's folder.
  TempFolder data;
  std::filesystem::create_directory_symlink(database_.folder(), data.path() / "QuorinStudio");
  const std::map<std::string, std::string> env{{"XDG_DATA_HOME", data.path().string()}};
  // Both programs are up before the first round, so start-up time does not keep their requests
  // apart.
  std::vector<std::unique_ptr<IpcSession>> programs;
  for (int i = 0; i < 2; ++i) {
    programs.push_back(std::make_unique<IpcSession>(IpcStart{{}, environment_with(env), {}}));
    ASSERT_TRUE(programs.back()->started());
  }
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "Arm" + std::to_string(round);
    // Even rounds send case twins, odd rounds bare-nickname twins: "Arm0" with "arm0", then "Arm1"
    // with "@Arm1".
    const std::string twin = round % 2 == 0 ? "arm" + std::to_string(round) : "@Arm" + std::to_string(round);
    // Both requests go out before either answer is read. Waiting for the first answer here would
    // put the adds one after the other and leave no race to test.
    programs[0]->send(R"({"cmd":"add_owned_robot","args":{"request":{"robot_id":"tpl-arm","nickname":")" +
                      name + R"("}}})");
    programs[1]->send(R"({"cmd":"add_owned_robot","args":{"request":{"robot_id":"tpl-arm","nickname":")" +
                      twin + R"("}}})");
    const std::string first = programs[0]->answer();
    const std::string second = programs[1]->answer();
    // Either program may win, so only the number of successes is fixed: 2 would mean both twins
    // were kept, 0 that each refused the other.
    const int kept = (first.starts_with(R"({"ok":)") ? 1 : 0) + (second.starts_with(R"({"ok":)") ? 1 : 0);
    EXPECT_EQ(kept, 1) << first << "\n" << second;
    const std::string& refused = first.starts_with(R"({"err":)") ? first : second;
    // The loser must be given the nickname rule as its reason, not a lock or constraint error from
    // the database.
    EXPECT_TRUE(refused.find("other letter case") != std::string::npos ||
                refused.find("share one run") != std::string::npos)
        << refused;
  }
  // One robot kept in each of the twelve rounds.
  EXPECT_EQ(owned_rows(), kRounds);
  for (auto& program : programs) EXPECT_EQ(program->finish(), 0);
}

// Bytes that are not UTF-8 name no file on Windows, whose names are UTF-16; an overlong form
// would hide a separator or a dot from a check that reads bytes.
TEST(CheckNickname, RefusesBytesThatAreNotUtf8) {
  // In turn: a byte that UTF-8 never uses, an encoded surrogate (U+D800), an overlong "/", two
  // overlong dots, and a lead byte with nothing after it.
  for (const std::string_view bytes :
       {std::string_view("\xFF"), std::string_view("a\xED\xA0\x80"), std::string_view("\xC0\xAF"),
        std::string_view("x\xE0\x80\xAE\xE0\x80\xAE"), std::string_view("\xC3")}) {
    const Status checked = owned_robot_service::check_nickname(bytes);
    // The bytes are made printable for the message, as they are not valid text themselves.
    ASSERT_FALSE(checked) << utf8::lossy(bytes);
    EXPECT_EQ(checked.error(), "Nickname cannot name the robot's files: it is not whole UTF-8 text");
  }
}

TEST_F(OwnedRobotCommands, TemplateMustExistButMayBeSoftDeleted) {
  // The refusal comes from the foreign key, so the message is the database's.
  const std::string refused = fails("add_owned_robot", R"({"request":{"robot_id":"no-such-template"}})");
  EXPECT_NE(refused.find("FOREIGN KEY constraint failed"), std::string::npos) << refused;
  EXPECT_EQ(owned_rows(), 0);

  add_template("tpl-old", "Old", "old");
  // Soft deletion keeps the template's row, so the foreign key still holds.
  sql("UPDATE robot SET deleted_at = '2025-07-15T00:00:00+00:00' WHERE id = 'tpl-old'");
  const std::string id = add("tpl-old", R"("veteran")");
  json::Value read = ok("get_owned_robot_by_id", R"({"id":")" + id + R"("})");
  EXPECT_EQ(text(member(read, "robot"), "id"), "tpl-old") << "a soft-deleted template is still joined";
  // The joined template brings its deletion date along, so a reader can tell that it is gone.
  EXPECT_FALSE(member(member(read, "robot"), "deleted_at").is_null());
}

TEST_F(OwnedRobotCommands, SoftDeletedRowsAreHiddenButBlockTheirNicknameUntilRemoved) {
  const std::string id = add("tpl-arm", R"("ghost")");
  // Set by SQL because delete_owned_robot removes the row outright.
  sql("UPDATE owned_robot SET deleted_at = '2025-07-15T00:00:00+00:00' WHERE id = ?", {db::SqlValue(id)});

  EXPECT_EQ(ok("get_owned_robots"), json::Value(json::Array{}));
  // A hidden robot answers null, just as an unknown id does, rather than an error.
  EXPECT_TRUE(ok("get_owned_robot_by_id", R"({"id":")" + id + R"("})").is_null());
  EXPECT_TRUE(ok("get_owned_robot_by_nickname", R"({"nickname":"ghost"})").is_null());
  fails("add_owned_robot", R"({"request":{"robot_id":"tpl-arm","nickname":"ghost"}})");

  // Deleting by id reaches the soft-deleted row that the lookups above cannot see, and that frees
  // the nickname.
  EXPECT_TRUE(ok("delete_owned_robot", R"({"id":")" + id + R"("})").is_null());
  EXPECT_EQ(owned_rows(), 0);
  add("tpl-arm", R"("ghost")");
}

TEST_F(OwnedRobotCommands, LookupByIdIsExact) {
  const std::string id = add("tpl-arm", R"("exact")");
  std::string upper = id;
  // std::toupper is undefined for negative values other than EOF, and plain char may be signed,
  // hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(ok("get_owned_robot_by_id", R"({"id":")" + upper + R"("})").is_null());
  // A leading blank makes it another id: ids are not trimmed.
  EXPECT_TRUE(ok("get_owned_robot_by_id", R"({"id":" )" + id + R"("})").is_null());
  EXPECT_TRUE(ok("get_owned_robot_by_id", R"({"id":"unknown"})").is_null());
}

TEST_F(OwnedRobotCommands, DeleteIsHardKeepsLogRowsAndIgnoresUnknownIds) {
  const std::string id = add("tpl-arm", R"("doomed")");
  // A log row that points at the robot, to see what becomes of it when the robot goes.
  sql("INSERT INTO command_log (id, command, status, started_at, owned_robot_id) VALUES "
      "('log-1', 'python run.py', 'running', '2025-07-14T09:30:09+00:00', ?)",
      {db::SqlValue(id)});

  EXPECT_TRUE(ok("delete_owned_robot", R"({"id":")" + id + R"("})").is_null());
  EXPECT_EQ(owned_rows(), 0);
  // The log row outlives the robot with its reference cleared, so no log points at a missing row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_log WHERE id = 'log-1' AND owned_robot_id IS NULL"), 1);

  // Deleting again, or deleting an id that never existed, is answered like a successful delete.
  EXPECT_TRUE(ok("delete_owned_robot", R"({"id":")" + id + R"("})").is_null());
  EXPECT_TRUE(ok("delete_owned_robot", R"({"id":"never-there"})").is_null());
}

TEST_F(OwnedRobotCommands, FailedDeleteIsReportedNotAnsweredNull) {
  const std::string id = add("tpl-arm", R"("guarded")");
  // The trigger makes the delete fail inside SQLite: RAISE(ABORT) undoes the statement and hands
  // this text back as the error. Since null also answers an unknown id, a failure must come back
  // as an error to be noticed at all.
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
  // All these arguments decode, so the absent database is the only thing left to refuse.
  for (const Case& c : {Case{"add_owned_robot", R"({"request":{"robot_id":"x"}})"},
                        Case{"get_owned_robots", "{}"}, Case{"get_owned_robot_by_id", R"({"id":"x"})"},
                        Case{"get_owned_robot_by_nickname", R"({"nickname":"x"})"},
                        Case{"delete_owned_robot", R"({"id":"x"})"}}) {
    auto answer = app.call(c.command, c.args);
    ASSERT_FALSE(answer.ok()) << c.command;
    EXPECT_EQ(answer.error(), "Database not initialized") << c.command;
  }
  // robot_id is missing and so is the database; the argument error wins, which shows that decoding
  // comes first.
  auto missing = app.call("add_owned_robot", R"({"request":{"nickname":"x"}})");
  ASSERT_FALSE(missing.ok());
  // rfind from position 0 tests for a prefix; the decoder's detail after it is left open.
  EXPECT_EQ(missing.error().rfind("invalid args `request` for command `add_owned_robot`: ", 0), 0u)
      << missing.error();
}

}  // namespace
}  // namespace quorin::test
