/*
 * Decodes and writes the two hardware files: Config, with its maps of arms and cameras, and
 * Calibration, which maps motor names straight to their settings. The value helpers report a bare
 * message, while the text helpers read file text and add the line and column, which
 * without_position strips where it does not matter. Both routes must accept the same records and
 * give equal structs. Writing uses the object form throughout, so input given as arrays comes back
 * with named fields.
 */
#include "core/models/hardware_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_cases.hpp"

namespace quorin {
namespace {

using testing::text_error;
using testing::text_ok;
using testing::value_error;
using testing::value_ok;
using testing::without_position;

// Serves as input and as expected compact output. The record's own field order is kept when
// writing, unlike a generic object, where sorting would put cameras first.
constexpr std::string_view kEmptyConfig = R"({"leader_arms":{},"follower_arms":{},"cameras":{}})";

TEST(Config, EmptyMapsInBothForms) {
  const Config empty = value_ok<Config>(kEmptyConfig);
  EXPECT_EQ(empty, Config{});
  EXPECT_EQ(json::to_string(empty), kEmptyConfig);
  EXPECT_EQ(json::to_string_pretty(empty),
            "{\n"
            "  \"leader_arms\": {},\n"
            "  \"follower_arms\": {},\n"
            "  \"cameras\": {}\n"
            "}");
}

TEST(Config, PrettyFileRoundTrip) {
  Config config;
  config.leader_arms["main"] = Arm{"COM18"};
  config.follower_arms["main"] = Arm{"COM21"};
  config.cameras["main"] = Camera{"opencv", 0, 30, 640, 480, "rgb"};
  const std::string file = json::to_string_pretty(config);
  EXPECT_EQ(file,
            "{\n"
            "  \"leader_arms\": {\n"
            "    \"main\": {\n"
            "      \"port\": \"COM18\"\n"
            "    }\n"
            "  },\n"
            "  \"follower_arms\": {\n"
            "    \"main\": {\n"
            "      \"port\": \"COM21\"\n"
            "    }\n"
            "  },\n"
            "  \"cameras\": {\n"
            "    \"main\": {\n"
            "      \"type\": \"opencv\",\n"
            "      \"camera_index\": 0,\n"
            "      \"fps\": 30,\n"
            "      \"width\": 640,\n"
            "      \"height\": 480,\n"
            "      \"color_mode\": \"rgb\"\n"
            "    }\n"
            "  }\n"
            "}");
  // Layout must not matter to the reader: the pretty and the compact text both have to restore an
  // equal Config.
  EXPECT_EQ(text_ok<Config>(file), config);
  EXPECT_EQ(text_ok<Config>(json::to_string(config)), config);
}

TEST(Config, ArraysExtraKeysAndRepeatedNames) {
  Config expected;
  expected.leader_arms["left"] = Arm{"/dev/ttyACM0"};
  expected.cameras["wrist"] = Camera{"opencv", 1, 15, 320, 240, "bgr"};
  // Array forms stand in for objects at every level; unknown keys are passed over.
  EXPECT_EQ(value_ok<Config>(R"([{"left":["/dev/ttyACM0"]},{},{"wrist":["opencv",1,15,320,240,"bgr"]}])"),
            expected);
  EXPECT_EQ(
      value_ok<Config>(R"({"leader_arms":{"left":{"port":"/dev/ttyACM0","baud":1000000}},"follower_arms":{},
      "cameras":{"wrist":{"type":"opencv","camera_index":1,"fps":15,"width":320,"height":240,"color_mode":"bgr",
      "rotation":90}},"version":2})"),
      expected);
  // Unknown keys such as baud, rotation and version are not retained, so loading a file and saving
  // it again drops them.
  EXPECT_EQ(json::to_string(expected),
            R"({"leader_arms":{"left":{"port":"/dev/ttyACM0"}},"follower_arms":{},)"
            R"("cameras":{"wrist":{"type":"opencv","camera_index":1,"fps":15,"width":320,"height":240,)"
            R"("color_mode":"bgr"}}})");
  // In a file, the later of two cameras with one name is the one kept.
  EXPECT_EQ(text_ok<Config>(R"({"leader_arms":{"left":{"port":"/dev/ttyACM0"}},"follower_arms":{},"cameras":{
      "wrist":{"type":"usb","camera_index":0,"fps":30,"width":640,"height":480,"color_mode":"rgb"},
      "wrist":{"type":"opencv","camera_index":1,"fps":15,"width":320,"height":240,"color_mode":"bgr"}}})"),
            expected);
}

TEST(Config, Refusals) {
  // Leaves only the frame rate open, inserted as a raw JSON token; a quoted 30 thus arrives as a
  // string and not as a number.
  const auto camera = [](std::string_view fps) {
    return R"({"leader_arms":{},"follower_arms":{},"cameras":{"c":{"type":"opencv","camera_index":0,"fps":)" +
           std::string(fps) + R"(,"width":640,"height":480,"color_mode":"rgb"}}})";
  };
  // Inputs are held as std::string because camera() returns temporaries that a view would outlive;
  // the messages are literals and can stay views. When several fields are absent, the first in
  // declaration order is named, so leader_arms is reported although cameras is missing too. The
  // array form belongs to records only: a map such as cameras refuses even an empty array.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {R"({"leader_arms":{},"follower_arms":{}})", "missing field `cameras`"},
      {R"({"follower_arms":{}})", "missing field `leader_arms`"},
      {R"([{},{}])", "invalid length 2, expected struct Config with 3 elements"},
      {R"({"leader_arms":{},"follower_arms":{},"cameras":[]})", "invalid type: sequence, expected a map"},
      {R"({"leader_arms":{"a":{"port":1}},"follower_arms":{},"cameras":{}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"leader_arms":{},"follower_arms":{},"cameras":{"c":["opencv",0,30,640,480]}})",
       "invalid length 5, expected struct Camera with 6 elements"},
      {R"({"leader_arms":{"a":[]},"follower_arms":{},"cameras":{}})",
       "invalid length 0, expected struct Arm with 1 element"},
      {camera("-1"), "invalid value: integer `-1`, expected u32"},
      {camera("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {camera("30.0"), "invalid type: floating point `30.0`, expected u32"},
      {camera("\"30\""), "invalid type: string \"30\", expected u32"},
  };
  for (const auto& [input, message] : cases) {
    EXPECT_EQ(value_error<Config>(input), message) << input;
  }
  // The largest 32-bit unsigned number is still accepted; one more, 4294967296, is refused above.
  EXPECT_EQ(value_ok<Config>(camera("4294967295")).cameras.at("c").fps, 4294967295u);
}

TEST(Calibration, MotorsAreTheObjectItself) {
  // One motor is written as an object and the other as an array, whose numbers follow the order
  // id, drive_mode, homing_offset, range_min, range_max. Only homing_offset is shown with a
  // negative number, as it is signed while range_min is not.
  const std::string_view file = R"({
  "shoulder_pan": {"id": 1, "drive_mode": 0, "homing_offset": -100, "range_min": 758, "range_max": 3292},
  "gripper": [6, 0, 1407, 2031, 3476]
})";
  Calibration expected;
  expected.motors["shoulder_pan"] = MotorCalibration{1, 0, -100, 758, 3292};
  expected.motors["gripper"] = MotorCalibration{6, 0, 1407, 2031, 3476};
  const Calibration read = text_ok<Calibration>(file);
  EXPECT_EQ(read, expected);
  EXPECT_EQ(value_ok<Calibration>(file), expected);

  // Motors are written in name order, gripper before shoulder_pan, whatever their order in the
  // file. The array given for gripper is written out with field names.
  const std::string compact = json::to_string(read);
  EXPECT_EQ(
      compact,
      R"({"gripper":{"id":6,"drive_mode":0,"homing_offset":1407,"range_min":2031,"range_max":3476},)"
      R"("shoulder_pan":{"id":1,"drive_mode":0,"homing_offset":-100,"range_min":758,"range_max":3292}})");
  EXPECT_EQ(text_ok<Calibration>(json::to_string_pretty(read)), expected);

  // A calibration without motors is valid and is written back as a bare pair of braces, with no
  // motors key around it.
  EXPECT_EQ(text_ok<Calibration>("{}"), Calibration{});
  EXPECT_EQ(json::to_string(Calibration{}), "{}");
  EXPECT_EQ(json::to_string_pretty(Calibration{}), "{}");
  // Any key is a motor name, the empty one included; the later of two equal names wins.
  EXPECT_EQ(text_ok<Calibration>(R"({"":[1,0,0,0,0],"":[2,0,0,0,0]})").motors.at("").id, 2u);
}

TEST(Calibration, Refusals) {
  // Unlike Config, a Calibration has no array form, since its keys are motor names and not fixed
  // fields. One bad motor refuses the whole object, even between two good ones. The offset
  // -2147483649 is one below the smallest signed 32-bit number.
  const std::vector<std::pair<std::string_view, std::string_view>> value_cases = {
      {"[]", "invalid type: sequence, expected struct Calibration"},
      {"null", "invalid type: null, expected struct Calibration"},
      {R"({"a":[1,0,0,0,0],"b":"motor","c":[3,0,0,0,0]})",
       "invalid type: string \"motor\", expected struct MotorCalibration"},
      {R"({"a":{"id":1,"drive_mode":0,"homing_offset":0,"range_min":-1,"range_max":0}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"a":{"id":1,"drive_mode":0,"homing_offset":-2147483649,"range_min":0,"range_max":0}})",
       "invalid value: integer `-2147483649`, expected i32"},
  };
  for (const auto& [input, message] : value_cases) {
    EXPECT_EQ(value_error<Calibration>(input), message) << input;
  }

  // A motor's fault is reported where the calibration object ends, not where the motor stands.
  EXPECT_EQ(text_error<Calibration>("{\n  \"wrist\": {\"id\": 1, \"drive_mode\": 0, \"homing_offset\": 0, "
                                    "\"range_min\": 0},\n  \"x\": [1, 0, 0, 0, 0]\n}"),
            "missing field `range_max` at line 4 column 1");
  // The closing brace is byte 36, whereas the faulty string ends at byte 35. The two blanks behind
  // the brace do not move the reported column.
  EXPECT_EQ(text_error<Calibration>("{\"a\": [1, 0, 0, 0, 0], \"b\": \"motor\"}  "),
            "invalid type: string \"motor\", expected struct MotorCalibration at line 1 column 36");
  // Malformed text later in the object is found before the fault of an earlier motor.
  EXPECT_EQ(without_position(text_error<Calibration>(R"({"a":"motor","b":[1,0,0,0,0)")),
            "EOF while parsing a list");
  // Here the position is dropped on purpose, so the check depends on the kind of fault alone.
  EXPECT_EQ(without_position(text_error<Calibration>("[]")),
            "invalid type: sequence, expected struct Calibration");
  // A field stated twice inside one motor is refused, as in any other record; a repeated
  // member that is no motor field is passed over like every unknown member.
  EXPECT_EQ(
      without_position(text_error<Calibration>(
          R"({"a":[1,0,0,0,0],"b":{"id":1,"drive_mode":0,"homing_offset":0,"range_min":0,"range_max":0,"id":2}})")),
      "duplicate field `id`");
  // The repeated x has two different values and neither reaches the motor; range_max, which
  // follows later in the object, is still read as 9.
  EXPECT_EQ(text_ok<Calibration>(
                R"({"a":{"id":1,"x":0,"x":1,"drive_mode":0,"homing_offset":0,"range_min":0,"range_max":9}})")
                .motors.at("a")
                .range_max,
            9u);
}

}  // namespace
}  // namespace quorin
