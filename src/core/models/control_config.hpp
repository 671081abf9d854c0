/*
 * Plain value structs, each paired with a json::Record specialization that binds JSON key names to
 * member pointers. The structs hold no logic beyond memberwise equality; the field tuples in the
 * second half are what decoding goes by, so a struct and its tuple have to change together. A
 * member left out of its tuple would still compile and simply keep its initial value. These types
 * state no limits on the values beyond what each member's C++ type can hold.
 */
#pragma once
// Arguments of the robot-control commands: local and remote teleoperation, remote inference,
// automatic calibration and configuration detection. Only ever decoded from a command
// argument value.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json/json.hpp"

namespace quorin {

struct CameraConfig {
  std::string camera_name;
  std::string camera_type;
  // The zero initializers here and on the numbers below give a default-built object determinate
  // values; they say nothing about which index, size or rate is usable. The members are signed, so
  // a negative number fits the type too.
  std::int32_t camera_index = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t fps = 0;
  friend bool operator==(const CameraConfig&, const CameraConfig&) = default;
};

struct TeleopConfig {
  std::string nickname;
  std::string robot_port;
  std::string teleop_port;
  // Empty means no camera was given, which is not the same as a camera whose numbers are all zero:
  // the defaulted equality treats those two as different.
  std::optional<CameraConfig> camera_config;
  friend bool operator==(const TeleopConfig&, const TeleopConfig&) = default;
};

struct RemoteTeleopConfig {
  std::string nickname;
  std::string remote_ip;
  std::string left_arm_port;
  std::string right_arm_port;
  std::string keyboard;
  std::int32_t fps = 0;
  friend bool operator==(const RemoteTeleopConfig&, const RemoteTeleopConfig&) = default;
};

struct RemoteInferenceConfig {
  std::string nickname;
  std::string remote_ip;
  std::string model_path;
  std::string single_task;
  std::int32_t fps = 0;
  // Held as an optional so that an absent value stays distinct from 0.0. Equality compares the
  // number itself, so two configs that both hold NaN here are unequal even if every other member
  // matches.
  std::optional<double> episode_time_s;
  bool display_data = false;
  // The address and the port are two separate optionals, and nothing ties either to display_data:
  // the struct can hold one without the other, or display_data true with both empty. A reader has
  // to test each before using it.
  std::optional<std::string> display_ip;
  std::optional<std::int32_t> display_port;
  bool display_compressed_images = false;
  friend bool operator==(const RemoteInferenceConfig&, const RemoteInferenceConfig&) = default;
};

struct CalibrationConfig {
  std::string nickname;
  std::string robot_type;
  std::string teleop_type;
  std::string robot_port;
  std::string teleop_port;
  friend bool operator==(const CalibrationConfig&, const CalibrationConfig&) = default;
};

// Unlike CalibrationConfig this carries no ports and no teleop_type. full_reset starts out false,
// so a default-built object does not ask for one.
struct RemoteCalibrationConfig {
  std::string nickname;
  std::string robot_type;
  bool full_reset = false;
  friend bool operator==(const RemoteCalibrationConfig&, const RemoteCalibrationConfig&) = default;
};

struct ConfigConfig {
  std::string nickname;
  std::string robot_type;
  friend bool operator==(const ConfigConfig&, const ConfigConfig&) = default;
};

template <>
struct json::Record<CameraConfig> {
  static constexpr std::string_view name = "CameraConfig";
  static constexpr unsigned operations = json::kDecodeValue;
  static constexpr auto fields = std::make_tuple(
      json::field("camera_name", &CameraConfig::camera_name),
      json::field("camera_type", &CameraConfig::camera_type),
      json::field("camera_index", &CameraConfig::camera_index), json::field("width", &CameraConfig::width),
      json::field("height", &CameraConfig::height), json::field("fps", &CameraConfig::fps));
};

template <>
struct json::Record<TeleopConfig> {
  static constexpr std::string_view name = "TeleopConfig";
  static constexpr unsigned operations = json::kDecodeValue;
  // camera_config is the one nested entry: its value is decoded through the CameraConfig record
  // above, so a key renamed there changes what is accepted here as well.
  static constexpr auto fields = std::make_tuple(json::field("nickname", &TeleopConfig::nickname),
                                                 json::field("robot_port", &TeleopConfig::robot_port),
                                                 json::field("teleop_port", &TeleopConfig::teleop_port),
                                                 json::field("camera_config", &TeleopConfig::camera_config));
};

template <>
struct json::Record<RemoteTeleopConfig> {
  static constexpr std::string_view name = "RemoteTeleopConfig";
  static constexpr unsigned operations = json::kDecodeValue;
  static constexpr auto fields = std::make_tuple(
      json::field("nickname", &RemoteTeleopConfig::nickname),
      json::field("remote_ip", &RemoteTeleopConfig::remote_ip),
      json::field("left_arm_port", &RemoteTeleopConfig::left_arm_port),
      json::field("right_arm_port", &RemoteTeleopConfig::right_arm_port),
      json::field("keyboard", &RemoteTeleopConfig::keyboard), json::field("fps", &RemoteTeleopConfig::fps));
};

template <>
struct json::Record<RemoteInferenceConfig> {
  static constexpr std::string_view name = "RemoteInferenceConfig";
  static constexpr unsigned operations = json::kDecodeValue;
  static constexpr auto fields = std::make_tuple(
      json::field("nickname", &RemoteInferenceConfig::nickname),
      json::field("remote_ip", &RemoteInferenceConfig::remote_ip),
      json::field("model_path", &RemoteInferenceConfig::model_path),
      json::field("single_task", &RemoteInferenceConfig::single_task),
      json::field("fps", &RemoteInferenceConfig::fps),
      json::field("episode_time_s", &RemoteInferenceConfig::episode_time_s),
      json::field("display_data", &RemoteInferenceConfig::display_data),
      json::field("display_ip", &RemoteInferenceConfig::display_ip),
      json::field("display_port", &RemoteInferenceConfig::display_port),
      json::field("display_compressed_images", &RemoteInferenceConfig::display_compressed_images));
};

template <>
struct json::Record<CalibrationConfig> {
  static constexpr std::string_view name = "CalibrationConfig";
  static constexpr unsigned operations = json::kDecodeValue;
  // All five members are std::string, so the compiler cannot catch a key paired with the wrong
  // one: swapping the pointers of robot_port and teleop_port would compile and exchange the two
  // values on every decode.
  static constexpr auto fields = std::make_tuple(json::field("nickname", &CalibrationConfig::nickname),
                                                 json::field("robot_type", &CalibrationConfig::robot_type),
                                                 json::field("teleop_type", &CalibrationConfig::teleop_type),
                                                 json::field("robot_port", &CalibrationConfig::robot_port),
                                                 json::field("teleop_port", &CalibrationConfig::teleop_port));
};

template <>
struct json::Record<RemoteCalibrationConfig> {
  static constexpr std::string_view name = "RemoteCalibrationConfig";
  static constexpr unsigned operations = json::kDecodeValue;
  static constexpr auto fields =
      std::make_tuple(json::field("nickname", &RemoteCalibrationConfig::nickname),
                      json::field("robot_type", &RemoteCalibrationConfig::robot_type),
                      json::field("full_reset", &RemoteCalibrationConfig::full_reset));
};

template <>
struct json::Record<ConfigConfig> {
  static constexpr std::string_view name = "ConfigConfig";
  static constexpr unsigned operations = json::kDecodeValue;
  static constexpr auto fields = std::make_tuple(json::field("nickname", &ConfigConfig::nickname),
                                                 json::field("robot_type", &ConfigConfig::robot_type));
};

}  // namespace quorin
