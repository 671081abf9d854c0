/*
 * Plain value structs compare member by member and take their JSON shape from the json::Record
 * specialisations below them, where a fields tuple pairs a key with a member pointer. Config nests
 * arms and cameras in maps, so its JSON form rests on the Records of Arm and Camera. Calibration
 * has a hand-written json::Codec instead, which gathers raw values and then decodes each motor
 * through the Record of MotorCalibration.
 */
#pragma once
// A robot's hardware configuration (`config.json`) and motor calibration (calibration files).

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "main/json/json.hpp"

namespace quorin {

struct Arm {
  std::string port;
  friend bool operator==(const Arm&, const Arm&) = default;
};

struct Camera {
  std::string type;
  std::uint32_t camera_index = 0;
  std::uint32_t fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string color_mode;
  friend bool operator==(const Camera&, const Camera&) = default;
};

struct Config {
  // A std::map keeps one entry per name and iterates in key order, so the order the names had in a
  // text is lost.
  std::map<std::string, Arm> leader_arms;
  std::map<std::string, Arm> follower_arms;
  std::map<std::string, Camera> cameras;
  friend bool operator==(const Config&, const Config&) = default;
};

struct MotorCalibration {
  std::uint32_t id = 0;
  std::uint32_t drive_mode = 0;
  // The one signed member here: an offset of -5 is kept, while the unsigned members cannot hold a
  // negative number.
  std::int32_t homing_offset = 0;
  std::uint32_t range_min = 0;
  std::uint32_t range_max = 0;
  friend bool operator==(const MotorCalibration&, const MotorCalibration&) = default;
};

// Its JSON form is the object of motor entries itself, with no enclosing key.
struct Calibration {
  std::map<std::string, MotorCalibration> motors;
  friend bool operator==(const Calibration&, const Calibration&) = default;
};

template <>
struct json::Record<Arm> {
  static constexpr std::string_view name = "Arm";
  static constexpr unsigned operations = json::kAllOperations;
  static constexpr auto fields = std::make_tuple(json::field("port", &Arm::port));
};

template <>
struct json::Record<Camera> {
  static constexpr std::string_view name = "Camera";
  static constexpr unsigned operations = json::kAllOperations;
  static constexpr auto fields =
      std::make_tuple(json::field("type", &Camera::type), json::field("camera_index", &Camera::camera_index),
                      json::field("fps", &Camera::fps), json::field("width", &Camera::width),
                      json::field("height", &Camera::height), json::field("color_mode", &Camera::color_mode));
};

template <>
struct json::Record<Config> {
  static constexpr std::string_view name = "Config";
  static constexpr unsigned operations = json::kAllOperations;
  static constexpr auto fields = std::make_tuple(json::field("leader_arms", &Config::leader_arms),
                                                 json::field("follower_arms", &Config::follower_arms),
                                                 json::field("cameras", &Config::cameras));
};

template <>
struct json::Record<MotorCalibration> {
  static constexpr std::string_view name = "MotorCalibration";
  static constexpr unsigned operations = json::kAllOperations;
  static constexpr auto fields = std::make_tuple(
      json::field("id", &MotorCalibration::id), json::field("drive_mode", &MotorCalibration::drive_mode),
      json::field("homing_offset", &MotorCalibration::homing_offset),
      json::field("range_min", &MotorCalibration::range_min),
      json::field("range_max", &MotorCalibration::range_max));
};

// A calibration reads its whole object first and only then decodes the motors, so a malformed
// text anywhere in it is reported before a faulty motor, and a motor's fault is placed where the
// object ends. Every key is a motor name; none is passed over.
template <>
struct json::Codec<Calibration> {
  static constexpr std::string_view expected = "struct Calibration";

  template <class Source>
  static Status decode(Source& in, Calibration& out) {
    // Keeps the raw entries in text order, duplicates included, until the whole object has been
    // read.
    std::vector<std::pair<std::string, json::Value>> entries;
    Status read = in.object(expected, [&]() -> Status {
      while (true) {
        // Two levels of result: an outer failure is a read error, while a good result with nothing
        // inside marks the end of the object.
        auto key = in.next_key();
        if (!key) {
          return std::move(key).take_error();
        }
        if (!*key) {
          return {};
        }
        std::string name(**key);
        json::Value value;
        if (Status s = json::decode(in, value); !s) {
          return s;
        }
        entries.emplace_back(std::move(name), std::move(value));
      }
    });
    if (!read) {
      return read;
    }
    // Filled on the side and moved into out at the end, so a failure at any earlier point leaves
    // out as it was.
    Calibration result;
    for (auto& [name, value] : entries) {
      auto motor = json::from_value<MotorCalibration>(value);
      if (!motor) {
        return in.fail(motor.error());
      }
      // For a name that occurs twice the later entry wins: ids 1 and then 2 under one name leave
      // id 2. The earlier entry must still decode, or the whole calibration fails.
      result.motors.insert_or_assign(std::move(name), std::move(motor).value());
    }
    out = std::move(result);
    return {};
  }

  template <class Sink>
  static void encode(Sink& out, const Calibration& calibration) {
    // Writes the bare map, which gives the shape that decode reads: motor names at the top level.
    json::encode(out, calibration.motors);
  }
};

}  // namespace quorin
