// Calibration files through read_calibration, write_calibration and get_calibration_modified_at,
// with the runtime's shipped defaults in the stand-in runtime.

#include "modules/control/services/configuration/calibration_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "configuration_test_support.hpp"
#include "support/hostile_entry.hpp"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

// The five fields stand in the order in which the service writes them. The first test also spells
// these values out in its indented text, so a change here has to be made there too.
constexpr std::string_view kMotor =
    R"({"id":1,"drive_mode":0,"homing_offset":-2048,"range_min":0,"range_max":4095})";

// The helpers spell out the paths by hand instead of asking the service for them, so a moved file
// or folder makes the tests fail.
class CalibrationFilesTest : public ConfigurationTest {
 protected:
  // The ending is appended to the nickname as text: "so100_follower" and "arm" give
  // calibration/robots/so100_follower/arm.json under the cache folder.
  fs::path robot_file(std::string_view type, std::string_view nickname) {
    return lerobot_cache() / "calibration" / "robots" / std::string(type) / (std::string(nickname) + ".json");
  }
  fs::path kestrova_default(std::string_view arm) {
    return runtime_.module_dir() / "src/lerobot/robots/kestrova/kestrova/kestrova" /
           (std::string(arm) + "_arm_default_calibration.json");
  }
  fs::path so100_default() {
    return runtime_.module_dir() / "src/lerobot/robots/so100_follower/default_calibration.json";
  }

  // Building the text through the JSON types escapes the names, so a nickname with a backslash
  // reaches the service as it was meant.
  std::string args(std::string_view type, std::string_view nickname) {
    return json::to_string(
        json::Value(json::Object{{"robotType", json::Value(type)}, {"nickname", json::Value(nickname)}}));
  }
};

// Each case uses its own type and nickname, so no earlier read has stored a file for it.
// "kestrova_left" and "Kestrova_Left" differ only in case and need a case-sensitive file system to
// stay apart.
TEST_F(CalibrationFilesTest, MissingFileTakesTheDefaultOfItsTypeAndNickname) {
  write_file(kestrova_default("left"), R"({"left_motor":)" + std::string(kMotor) + "}");
  write_file(kestrova_default("right"), R"({"right_motor":)" + std::string(kMotor) + "}");
  write_file(so100_default(), R"({"shoulder":)" + std::string(kMotor) + "}");
  struct Case {
    std::string_view type;
    std::string_view nickname;
    std::string_view motor;  // the one motor of the default, or "" for the empty calibration
  };
  // For kestrova_follower the nickname picks the arm and must match exactly, while so100_follower
  // has one default for any nickname. The koch_follower row shows that a known nickname counts for
  // nothing under another type.
  const Case cases[] = {
      {"kestrova_follower", "kestrova_left", "left_motor"},
      {"kestrova_follower", "kestrova_right", "right_motor"},
      {"kestrova_follower", "Kestrova_Left", ""},
      {"kestrova_follower", "my arm", ""},
      {"so100_follower", "any", "shoulder"},
      {"koch_follower", "kestrova_left", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + std::string(c.nickname));
    const json::Value answer = ok("read_calibration", args(c.type, c.nickname));
    ASSERT_TRUE(answer.is_array());
    // The answer is a pair with the calibration first; the second element is true even when the
    // calibration is empty.
    ASSERT_EQ(answer.as_array().size(), 2u);
    EXPECT_EQ(answer.as_array()[1], json::Value(true));
    const json::Value& calibration = answer.as_array()[0];
    // Reading also stores what it answered, so the robot's file exists from here on.
    const std::string file = slurp(robot_file(c.type, c.nickname));
    if (c.motor.empty()) {
      EXPECT_EQ(calibration, json::Value(json::Object{}));
      EXPECT_EQ(file, "{}");
    } else {
      // This has to be an ASSERT, because the next line dereferences the pointer.
      ASSERT_NE(calibration.find(c.motor), nullptr);
      EXPECT_EQ(*calibration.find(c.motor), *json::parse(kMotor));
      // The comparison is byte for byte: two spaces for a motor, four for its fields, and no
      // newline at the end.
      EXPECT_EQ(file, "{\n  \"" + std::string(c.motor) +
                          "\": {\n    \"id\": 1,\n    \"drive_mode\": 0,\n    \"homing_offset\": -2048,\n"
                          "    \"range_min\": 0,\n    \"range_max\": 4095\n  }\n}");
    }
  }
}

TEST_F(CalibrationFilesTest, UnusableDefaultSourceFallsBackToEmptyWithOneLine) {
  struct Case {
    std::string_view name;
    std::string_view default_content;  // "-" for no file
    bool runtime;
    std::string_view line_start;
  };
  const Case cases[] = {
      {"no runtime", "-", false,
       "Could not resolve lerobot-quorin directory. Falling back to built-in defaults.\n"},
      {"no default file", "-", true, "Default calibration file not found or unreadable at \""},
      {"invalid default", "{not json", true, "Failed to parse default calibration file at \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before stored "{}" for this same robot. If it stayed, that file would answer and no
    // line about defaults would be printed.
    fs::remove_all(lerobot_cache());
    fs::remove(so100_default());
    if (c.default_content != "-") write_file(so100_default(), c.default_content);
    // The root is set in every case because the setting outlasts the loop pass: the first case
    // points it at a missing folder, and the later ones need the real one back.
    directory::set_runtime_root(c.runtime ? runtime_.project_root() : fs::path("/nonexistent-quorin-root"));
    ::testing::internal::CaptureStderr();
    const json::Value answer = ok("read_calibration", args("so100_follower", "arm"));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // check.
    EXPECT_EQ(printed.rfind(c.line_start, 0), 0u) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    // Without a runtime the expected start is already the whole line, so only the other two
    // messages, which carry a path, need their ending checked.
    if (c.runtime) {
      EXPECT_NE(printed.find(". Falling back to built-in defaults.\n"), std::string::npos);
    }
    EXPECT_EQ(answer.as_array()[0], json::Value(json::Object{}));
    EXPECT_EQ(slurp(robot_file("so100_follower", "arm")), "{}");

    // The robot's own file now answers, with no further word about defaults.
    ::testing::internal::CaptureStderr();
    ok("read_calibration", args("so100_follower", "arm"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// A link, a FIFO or a mount point in place of the shipped default, or of a folder on its way, is
// refused at once (never followed, nor waited on) with its reason on the one line, and the empty
// calibration is taken; what it leads to is never read.
TEST_F(CalibrationFilesTest, ALinkAFifoOrAMountOnTheWayToTheShippedDefaultIsRefusedAtOnce) {
  const fs::path top = runtime_.module_dir() / "src" / "lerobot";
  const fs::path outside = fs::path(std::getenv("HOME")) / "outside";
  // The three places are the file itself, the folder holding it, and a folder further up.
  const fs::path places[] = {so100_default(), so100_default().parent_path(), top};
  for (const Hostile kind : kHostileKinds) {
    for (const fs::path& at : places) {
      SCOPED_TRACE(std::string(hostile_name(kind)) + " at " + at.native());
      fs::remove_all(top);
      fs::remove_all(outside);
      fs::remove_all(lerobot_cache());
      // What the place leads to holds a default of its own at the same place below it.
      const fs::path behind = at == so100_default() ? outside / "default_calibration.json"
                                                    : outside / so100_default().lexically_relative(at);
      // For src/lerobot this is outside/robots/so100_follower/default_calibration.json; for the
      // other two places it is outside/default_calibration.json. The "shoulder" motor is the bait:
      // it would show up in the robot's file if the entry were followed.
      write_file(behind, R"({"shoulder":)" + std::string(kMotor) + "}");
      const fs::path target = at == so100_default() ? behind : outside;
      // The body reports through its return value, and a code of 0 is expected for true.
      const int code = in_mount_namespace([&] {
        if (!place_hostile(kind, at, target, at != so100_default())) return false;
        ::testing::internal::CaptureStderr();
        auto read = configuration::read_calibration("so100_follower", "arm");
        const std::string printed = ::testing::internal::GetCapturedStderr();
        // A default that is merely absent gives the same start of line, so "is refused" is what
        // tells the two apart.
        const bool refused =
            printed.rfind("Default calibration file not found or unreadable at \"", 0) == 0 &&
            printed.find("is refused") != std::string::npos &&
            std::count(printed.begin(), printed.end(), '\n') == 1;
        // The capture has swallowed the message, so it is printed again to explain a failure.
        if (!refused) std::fprintf(stderr, "printed: %s\n", printed.c_str());
        return read.ok() && refused && slurp(robot_file("so100_follower", "arm")) == "{}";
      });
      EXPECT_EQ(code, 0);
    }
  }
  fs::remove_all(top);
  fs::remove_all(outside);
}

TEST_F(CalibrationFilesTest, StoredFileThatDoesNotDecodeFailsAndIsLeftAlone) {
  // Among the rows are a motor that is no object, a negative range_min, a homing_offset one above
  // the 32-bit signed maximum of 2147483647, a fractional id and a missing range_max.
  const std::string_view contents[] = {
      "",
      R"({"a":5})",
      R"({"a":{"id":1,"drive_mode":0,"homing_offset":0,"range_min":-1,"range_max":1}})",
      R"({"a":{"id":1,"drive_mode":0,"homing_offset":2147483648,"range_min":0,"range_max":1}})",
      R"({"a":{"id":1.5,"drive_mode":0,"homing_offset":0,"range_min":0,"range_max":1}})",
      R"({"a":{"id":1,"drive_mode":0,"homing_offset":0,"range_min":0}})",
  };
  for (const std::string_view content : contents) {
    SCOPED_TRACE(content);
    write_file(robot_file("so100_follower", "arm"), content);
    const std::string error = fails("read_calibration", args("so100_follower", "arm"));
    EXPECT_EQ(error.rfind("Failed to parse calibration file: ", 0), 0u) << error;
    // A broken file is not replaced by a default, so the user's data survives the failed read.
    EXPECT_EQ(slurp(robot_file("so100_follower", "arm")), content);
  }
  write_file(robot_file("so100_follower", "arm"), "");
  EXPECT_NE(fails("read_calibration", args("so100_follower", "arm")).find("line 1 column 0"),
            std::string::npos);
}

TEST_F(CalibrationFilesTest, ReadAndWriteKeepTheFiveFieldsAndDropOthers) {
  // The fields are shuffled and "note" is extra, so the expected text below proves both the fixed
  // order and the dropping.
  write_file(robot_file("t", "n"),
             R"({"m":{"range_max":9,"note":"x","range_min":3,"homing_offset":-2048,"drive_mode":1,"id":7}})");
  const json::Value read = ok("read_calibration", args("t", "n")).as_array()[0];
  EXPECT_EQ(json::to_string(read),
            R"({"m":{"id":7,"drive_mode":1,"homing_offset":-2048,"range_min":3,"range_max":9}})");

  // The value just read is passed on unchanged, which shows that an answer is valid input for a
  // write.
  json::Object call{{"robotType", json::Value("t")}, {"nickname", json::Value("n")}, {"calibration", read}};
  ok_value("write_calibration", json::Value(call));
  EXPECT_EQ(slurp(robot_file("t", "n")),
            "{\n  \"m\": {\n    \"id\": 7,\n    \"drive_mode\": 1,\n    \"homing_offset\": -2048,\n"
            "    \"range_min\": 3,\n    \"range_max\": 9\n  }\n}");
}

TEST_F(CalibrationFilesTest, WriteOfEmptyCalibrationCreatesFoldersAndWritesBraces) {
  ok("write_calibration", R"({"robotType":"so100_follower","nickname":"arm","calibration":{}})");
  EXPECT_EQ(slurp(robot_file("so100_follower", "arm")), "{}");
}

TEST_F(CalibrationFilesTest, ModifiedAtIsNullForNoFileAndMillisecondsOtherwise) {
  EXPECT_TRUE(ok("get_calibration_modified_at", args("so100_follower", "arm")).is_null());
  // Asking for the time creates nothing, unlike a read, which stores a default.
  EXPECT_FALSE(fs::exists(lerobot_cache()));

  write_file(robot_file("so100_follower", "arm"), "{}");
  // The second entry is the modification time: 1704067200 s is 1704067200000 ms, and 250000000 ns
  // adds 250.
  const struct timespec times[2] = {{1704067200, 250'000'000}, {1704067200, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, robot_file("so100_follower", "arm").c_str(), times, 0), 0);
  EXPECT_EQ(ok("get_calibration_modified_at", args("so100_follower", "arm")), json::Value(1704067200250ull));
}

TEST_F(CalibrationFilesTest, NamesThatAreNotOnePathSegmentAreRefused) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"..", "arm"}, {"a/b", "arm"}, {"so100_follower", "../../x"}, {"so100_follower", "a\\b"}, {"", "arm"}};
  for (const auto& [type, nickname] : cases) {
    SCOPED_TRACE(std::string(type) + "|" + std::string(nickname));
    fails("read_calibration", args(type, nickname));
    fails("get_calibration_modified_at", args(type, nickname));
    // The empty calibration is valid by itself, so only the names can make this write fail.
    json::Object call{{"robotType", json::Value(type)},
                      {"nickname", json::Value(nickname)},
                      {"calibration", json::Value(json::Object{})}};
    fails_value("write_calibration", json::Value(call));
  }
  // The names are refused before any folder is made, although both a read and a write would
  // otherwise create them.
  EXPECT_FALSE(fs::exists(lerobot_cache()));
}

}  // namespace
}  // namespace quorin::test
