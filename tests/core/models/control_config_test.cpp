/*
 * Decodes the control records from JSON and compares either the resulting struct or the exact
 * refusal message. A record can be written as an object, whose keys may come in another order and
 * may include unknown ones, or as an array that lists the fields by position. The helpers value_ok
 * and value_error take the record type as a template argument and the JSON text as input. Since
 * messages are compared whole, rewording one or reordering a struct's fields breaks these tests.
 */
#include "core/models/control_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "record_cases.hpp"

namespace quorin {
namespace {

using testing::value_error;
using testing::value_ok;

TEST(ControlConfig, EachRecordIsNamedWithItsFieldCount) {
  struct Case {
    std::function<std::string(std::string_view)> decode;
    std::string name;
    int fields;
  };
  // The count covers optional fields too: TeleopConfig has 4 because camera_config is one of them.
  // Adding a field to a record therefore changes its message here.
  const std::vector<Case> cases = {
      {value_error<TeleopConfig>, "TeleopConfig", 4},
      {value_error<CameraConfig>, "CameraConfig", 6},
      {value_error<RemoteTeleopConfig>, "RemoteTeleopConfig", 6},
      {value_error<RemoteInferenceConfig>, "RemoteInferenceConfig", 10},
      {value_error<CalibrationConfig>, "CalibrationConfig", 5},
      {value_error<RemoteCalibrationConfig>, "RemoteCalibrationConfig", 3},
      {value_error<ConfigConfig>, "ConfigConfig", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode("null"), "invalid type: null, expected struct " + c.name);
    EXPECT_EQ(c.decode("[]"), "invalid length 0, expected struct " + c.name + " with " +
                                  std::to_string(c.fields) + " elements");
  }
}

TEST(ControlConfig, TeleopConfigRefusals) {
  // An object may leave out camera_config, but an array may not: three elements are refused even
  // though the missing fourth is optional. Keys are case-sensitive, so Nickname does not fill
  // nickname. With two bad fields the message concerns nickname, although teleop_port stands first
  // in the text. In the last case the wrong type of the second element is reported before the
  // array is found to be too short.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"({"nickname":"a","robot_port":"p","teleop_port":"t","camera_config":5})",
       "invalid type: integer `5`, expected struct CameraConfig"},
      {R"({"nickname":"a"})", "missing field `robot_port`"},
      {R"({"Nickname":"a","robot_port":"p","teleop_port":"t"})", "missing field `nickname`"},
      {R"({"teleop_port":1,"nickname":2})", "invalid type: integer `2`, expected a string"},
      {R"(["a","p","t"])", "invalid length 3, expected struct TeleopConfig with 4 elements"},
      {R"(["a","p","t",null,1])", "invalid length 5, expected fewer elements in array"},
      {R"(["a",5])", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [input, message] : cases) {
    EXPECT_EQ(value_error<TeleopConfig>(input), message) << input;
  }
}

TEST(ControlConfig, TeleopConfigWithAndWithoutCamera) {
  const TeleopConfig bare{"arm1", "/dev/ttyACM0", "/dev/ttyACM1", std::nullopt};
  // Four spellings of one record: camera_config absent, camera_config null, shuffled keys with
  // unknown ones among them, and the array form. NICKNAME counts as unknown, so its number neither
  // replaces the name nor causes a type error.
  for (
      const std::string_view input : {
          R"({"nickname":"arm1","robot_port":"/dev/ttyACM0","teleop_port":"/dev/ttyACM1"})",
          R"({"nickname":"arm1","robot_port":"/dev/ttyACM0","teleop_port":"/dev/ttyACM1","camera_config":null})",
          R"({"teleop_port":"/dev/ttyACM1","extra":[1],"robot_port":"/dev/ttyACM0","nickname":"arm1","NICKNAME":2})",
          R"(["arm1","/dev/ttyACM0","/dev/ttyACM1",null])",
      }) {
    EXPECT_EQ(value_ok<TeleopConfig>(input), bare) << input;
  }

  TeleopConfig with_camera = bare;
  // Position matters here: width and height come before fps, and the nested array form below must
  // keep the same order.
  with_camera.camera_config = CameraConfig{"front", "opencv", 2, 640, 480, 30};
  EXPECT_EQ(
      value_ok<TeleopConfig>(R"({"nickname":"arm1","robot_port":"/dev/ttyACM0","teleop_port":"/dev/ttyACM1",
      "camera_config":{"camera_name":"front","camera_type":"opencv","camera_index":2,"width":640,"height":480,"fps":30}})"),
      with_camera);
  EXPECT_EQ(value_ok<TeleopConfig>(
                R"({"nickname":"arm1","robot_port":"/dev/ttyACM0","teleop_port":"/dev/ttyACM1",
                    "camera_config":["front","opencv",2,640,480,30]})"),
            with_camera);
}

TEST(ControlConfig, SignedFrameRate) {
  // The argument is pasted in unquoted, so a caller can supply any JSON token, such as true or
  // 30.0.
  const auto with_fps = [](std::string_view fps) {
    return R"({"nickname":"a","remote_ip":"10.0.0.2","left_arm_port":"l","right_arm_port":"r","keyboard":"k","fps":)" +
           std::string(fps) + "}";
  };
  EXPECT_EQ(value_ok<RemoteTeleopConfig>(with_fps("-1")).fps, -1);
  EXPECT_EQ(value_ok<RemoteTeleopConfig>(with_fps("0")).fps, 0);
  EXPECT_EQ(value_ok<RemoteTeleopConfig>(with_fps("2147483647")).fps, 2147483647);
  // One above the largest signed 32-bit number. It is still an integer, so the message speaks of
  // an invalid value, while 30.0 is refused for its type although it is whole.
  EXPECT_EQ(value_error<RemoteTeleopConfig>(with_fps("2147483648")),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(value_error<RemoteTeleopConfig>(with_fps("30.0")),
            "invalid type: floating point `30.0`, expected i32");
  EXPECT_EQ(value_error<RemoteTeleopConfig>(with_fps("true")), "invalid type: boolean `true`, expected i32");
}

TEST(ControlConfig, RemoteInferenceOptionalsAndUncheckedPorts) {
  // The integer 30 is accepted for episode_time_s and becomes 30.0; a floating-point field takes
  // integers, but an integer field takes no floats. Port 70000 is above the 16-bit range and is
  // kept as it is, as is -1 in the array below.
  const RemoteInferenceConfig full = value_ok<RemoteInferenceConfig>(
      R"({"nickname":"arm1","remote_ip":"10.0.0.2","model_path":"ai_models/pick","single_task":"Run inference",
          "fps":30,"episode_time_s":30,"display_data":true,"display_ip":"10.0.0.9","display_port":70000,
          "display_compressed_images":false})");
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // further macro arguments.
  EXPECT_EQ(full, (RemoteInferenceConfig{"arm1", "10.0.0.2", "ai_models/pick", "Run inference", 30, 30.0,
                                         true, "10.0.0.9", 70000, false}));

  const RemoteInferenceConfig bare =
      value_ok<RemoteInferenceConfig>(R"(["arm1","10.0.0.2","m","t",15,null,false,null,-1,true])");
  EXPECT_EQ(bare, (RemoteInferenceConfig{"arm1", "10.0.0.2", "m", "t", 15, std::nullopt, false, std::nullopt,
                                         -1, true}));
  // The input also lacks episode_time_s, display_ip and display_port. Those are optional, so the
  // error names the one required field that is absent.
  EXPECT_EQ(
      value_error<RemoteInferenceConfig>(
          R"({"nickname":"a","remote_ip":"i","model_path":"m","single_task":"t","fps":1,"display_data":true})"),
      "missing field `display_compressed_images`");
}

TEST(ControlConfig, CalibrationAndDetectionRecords) {
  EXPECT_EQ(value_ok<CalibrationConfig>(
                R"({"nickname":"arm1","robot_type":"so101_follower","teleop_type":"so101_leader",
                    "robot_port":"/dev/ttyACM0","teleop_port":"/dev/ttyACM1"})"),
            (CalibrationConfig{"arm1", "so101_follower", "so101_leader", "/dev/ttyACM0", "/dev/ttyACM1"}));
  EXPECT_EQ(
      value_ok<RemoteCalibrationConfig>(R"({"nickname":"arm1","robot_type":"lekiwi","full_reset":true})"),
      (RemoteCalibrationConfig{"arm1", "lekiwi", true}));
  EXPECT_EQ(
      value_error<RemoteCalibrationConfig>(R"({"nickname":"arm1","robot_type":"lekiwi","full_reset":1})"),
      "invalid type: integer `1`, expected a boolean");
  // Empty strings satisfy a required field; only the presence and type of a name are checked.
  EXPECT_EQ(value_ok<ConfigConfig>(R"({"nickname":"","robot_type":""})"), (ConfigConfig{"", ""}));
  EXPECT_EQ(value_ok<RemoteTeleopConfig>(R"(["arm1","10.0.0.2","l","r","k",30])"),
            (RemoteTeleopConfig{"arm1", "10.0.0.2", "l", "r", "k", 30}));
}

}  // namespace
}  // namespace quorin
