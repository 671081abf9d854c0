/*
 * Pins the JSON forms of the robot connection settings, the battery reading and the system
 * information. The connection record is tested both as an argument value and as file text, because
 * its compact and pretty encodings differ in what they do with the password. The battery record is
 * tested as raw script output, where whitespace around the record is accepted and other text is
 * not. kRobot and kRobotCompact are two forms of the same record and must be changed together.
 */
#include "core/models/robot_connection.hpp"

#include <gmock/gmock.h>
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

// The password holds a quote so that escaping is exercised both when encoding and when decoding.
const RemoteConfig kRobot{"192.168.1.40", "22", "kestrova", "s3cret\"pw", "COM3", "COM8", "keyboard", 30};
constexpr std::string_view kRobotCompact =
    R"({"remote_ip":"192.168.1.40","remote_port":"22","username":"kestrova","password":"s3cret\"pw",)"
    R"("left_arm_port":"COM3","right_arm_port":"COM8","keyboard":"keyboard","fps":30})";

// Gives kRobotCompact with the JSON of one key replaced by value, which goes in as it stands, so a
// string needs its own quotes. The key must be one of the record's. For a quoted value the search
// for the ending comma or brace starts from the next quote, so a comma inside the string does not
// end it early. For "fps" the old text is 30 up to the closing brace, and "-1" gives "fps":-1}.
std::string remote_config_with(std::string_view key, std::string_view value) {
  std::string text(kRobotCompact);
  const std::string marker = "\"" + std::string(key) + "\":";
  const auto at = text.find(marker) + marker.size();
  const auto end = text.find_first_of(",}", text[at] == '"' ? text.find('"', at + 1) : at);
  return text.replace(at, end - at, value);
}

TEST(RemoteConfig, DecodesAndEncodesEveryKeyInOrder) {
  // The keys stand in reverse order, with two unknown ones added. "Fps" differs from "fps" only in
  // case and holds a string, so matching it would fail the decode.
  const std::string with_extras =
      R"({"fps":30,"zzz":{"deep":[1,2]},"keyboard":"keyboard","right_arm_port":"COM8","left_arm_port":"COM3",)"
      R"("password":"s3cret\"pw","username":"kestrova","remote_port":"22","remote_ip":"192.168.1.40","Fps":"x"})";
  const RemoteConfig decoded = value_ok<RemoteConfig>(with_extras);
  EXPECT_EQ(decoded, kRobot);
  EXPECT_EQ(json::to_string(decoded), kRobotCompact);
  EXPECT_EQ(text_ok<RemoteConfig>(json::to_string(decoded)), kRobot);
  EXPECT_EQ(
      value_ok<RemoteConfig>(R"(["192.168.1.40","22","kestrova","s3cret\"pw","COM3","COM8","keyboard",30])"),
      kRobot);
}

TEST(RemoteConfig, FileFormNeverHoldsThePassword) {
  // to_string_pretty blanks the password, while to_string keeps it, as the round trip in the test
  // above shows. The key is still written with an empty string because it is required: without it
  // the file could not be decoded again.
  const std::string file = json::to_string_pretty(kRobot);
  EXPECT_EQ(file,
            "{\n"
            "  \"remote_ip\": \"192.168.1.40\",\n"
            "  \"remote_port\": \"22\",\n"
            "  \"username\": \"kestrova\",\n"
            "  \"password\": \"\",\n"
            "  \"left_arm_port\": \"COM3\",\n"
            "  \"right_arm_port\": \"COM8\",\n"
            "  \"keyboard\": \"keyboard\",\n"
            "  \"fps\": 30\n"
            "}");
  RemoteConfig expected = kRobot;
  expected.password.clear();
  EXPECT_EQ(text_ok<RemoteConfig>(file), expected);
}

TEST(RemoteConfig, Refusals) {
  // fps is a u32: 4294967296 is one past its largest value, and 30.0 is refused as a floating
  // point number although it is whole. An array of seven lacks the eighth field and gives a length
  // error.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {remote_config_with("remote_port", "22"), "invalid type: integer `22`, expected a string"},
      {remote_config_with("fps", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {remote_config_with("fps", "-1"), "invalid value: integer `-1`, expected u32"},
      {remote_config_with("fps", "30.5"), "invalid type: floating point `30.5`, expected u32"},
      {remote_config_with("fps", "30.0"), "invalid type: floating point `30.0`, expected u32"},
      {remote_config_with("fps", "\"30\""), "invalid type: string \"30\", expected u32"},
      {R"({"remote_ip":"h","remote_port":"22","username":"u","password":"p","left_arm_port":"l",)"
       R"("right_arm_port":"r","keyboard":"k"})",
       "missing field `fps`"},
      {R"({"remote_port":"22","username":"u","password":"p","left_arm_port":"l","right_arm_port":"r","keyboard":"k"})",
       "missing field `remote_ip`"},
      {R"(["h","22","u","p","l","r","k"])", "invalid length 7, expected struct RemoteConfig with 8 elements"},
  };
  for (const auto& [input, message] : cases) {
    EXPECT_EQ(value_error<RemoteConfig>(input), message) << input;
  }
  // Both ends of the u32 range decode, so a frame rate of 0 is not refused at this level.
  EXPECT_EQ(value_ok<RemoteConfig>(remote_config_with("fps", "0")).fps, 0u);
  EXPECT_EQ(value_ok<RemoteConfig>(remote_config_with("fps", "4294967295")).fps, 4294967295u);
}

TEST(BatteryData, ReadsTheScriptOutput) {
  // Voltage takes an integer as well, so 12 becomes 12.0. Charging falls back to false when its
  // key is absent, and also when the array form stops after two elements.
  const std::vector<std::pair<std::string_view, BatteryData>> decoded = {
      {R"({"voltage":12,"percent":80})", {12.0, 80, false}},
      {"\n\n  {\"voltage\":11.9,\"percent\":7,\"charging\":true}\r\n\n", {11.9, 7, true}},
      {"[12.5,80]", {12.5, 80, false}},
      {"[12.5,80,true]", {12.5, 80, true}},
      {R"({"percent":80,"Voltage":1,"voltage":12.25})", {12.25, 80, false}},
  };
  for (const auto& [input, battery] : decoded) {
    EXPECT_EQ(text_ok<BatteryData>(input), battery) << input;
  }

  // The whole message is compared once, position included: the closing brace of "{}" is at column
  // 2.
  EXPECT_EQ(text_error<BatteryData>("{}"), "missing field `voltage` at line 1 column 2");
  // The output must be the record and nothing else. A progress line before it gives "expected
  // value", and a line after it gives "trailing characters". The length message for "[12]" asks
  // for 3 elements, although two are enough when charging is left out.
  const std::vector<std::pair<std::string_view, std::string_view>> refused = {
      {R"({"Voltage":12,"percent":80})", "missing field `voltage`"},
      {R"({"percent":80})", "missing field `voltage`"},
      {R"({"voltage":12,"percent":80.5})", "invalid type: floating point `80.5`, expected i32"},
      {R"({"voltage":12,"percent":80.0})", "invalid type: floating point `80.0`, expected i32"},
      {R"({"voltage":12,"voltage":13,"percent":80})", "duplicate field `voltage`"},
      {"[12]", "invalid length 1, expected struct BatteryData with 3 elements"},
      {"[12,80,true,1]", "trailing characters"},
      {"Reading battery...\n{\"voltage\":12,\"percent\":80}", "expected value"},
      {"{\"voltage\":12,\"percent\":80}\ndone", "trailing characters"},
  };
  for (const auto& [input, message] : refused) {
    const std::string got = text_error<BatteryData>(input);
    EXPECT_EQ(without_position(got), message) << input;
    // The leading :: is needed because plain "testing" inside namespace quorin means
    // quorin::testing, which has no HasSubstr.
    EXPECT_THAT(got, ::testing::HasSubstr(" at line ")) << input;
  }
}

TEST(BatteryData, EncodesInDeclarationOrder) {
  // The value that stands for no reading uses -1 in both numbers. Voltage keeps its decimal point
  // when encoded, even for a whole number.
  EXPECT_EQ(json::to_string(BatteryData::no_reading()), R"({"voltage":-1.0,"percent":-1,"charging":false})");
  const BatteryData reading{12.6, 93, true};
  EXPECT_EQ(text_ok<BatteryData>(json::to_string(reading)), reading);

  const SystemInfo info{"192.168.1.23", "48.3", reading};
  EXPECT_EQ(json::to_string(info), R"({"ip_address":"192.168.1.23","temperature":"48.3",)"
                                   R"("battery_data":{"voltage":12.6,"percent":93,"charging":true}})");
}

}  // namespace
}  // namespace quorin
