/*
 * Value structs for a robot's configuration and its motor calibration, with the JSON mapping of
 * each. Config goes through plain field tuples, nested map by map, and the same tuples serve
 * reading and writing. Calibration has a hand-written codec instead: decode first collects the raw
 * value of each motor in the order of the text, then turns the values into MotorCalibration one by
 * one, and assigns the caller's object only once everything has succeeded. On failure that object
 * keeps what it held.
 */
#pragma once
// A robot's hardware configuration (`config.json`) and motor calibration (calibration files).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json/json.hpp"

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
  // The three maps are ordered by key, so iterating them follows the names and not the order in
  // the file. The same arm name may appear among both leaders and followers.
  std::map<std::string, Arm> leader_arms;
  std::map<std::string, Arm> follower_arms;
  std::map<std::string, Camera> cameras;
  friend bool operator==(const Config&, const Config&) = default;
};

struct MotorCalibration {
  std::uint32_t id = 0;
  std::uint32_t drive_mode = 0;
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
  // These keys are also the list that is_motor_field checks against, so a field added here is
  // covered by the duplicate check of the calibration codec without further change.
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
    struct Entry {
      std::string name;
      json::Value value;
      // A motor field stated twice: the value tree keeps only the last, so it is noted here.
      std::optional<std::string> duplicate;
    };
    // A vector and not a map, so that motors are checked in the order of the text and a motor name
    // given twice keeps both entries for checking.
    std::vector<Entry> entries;
    Status read = in.object(expected, [&]() -> Status {
      while (true) {
        auto key = in.next_key();
        if (!key) {
          return std::move(key).take_error();
        }
        // No key left means the object has ended; an object without entries therefore decodes to a
        // Calibration with no motors.
        if (!*key) {
          return {};
        }
        Entry entry{std::string(**key), {}, std::nullopt};
        if (Status s = decode_motor_value(in, entry.value, entry.duplicate); !s) {
          return s;
        }
        entries.push_back(std::move(entry));
      }
    });
    if (!read) {
      return read;
    }
    Calibration result;
    for (auto& [name, value, duplicate] : entries) {
      // Has to be tested before the conversion: for {"id": 1, "id": 2} the tree holds id 2 alone,
      // so from_value could not see the repeat.
      if (duplicate) {
        return in.fail(json::detail::duplicate_field(*duplicate));
      }
      auto motor = json::from_value<MotorCalibration>(value);
      if (!motor) {
        return in.fail(motor.error());
      }
      // With a repeated motor name the later entry wins, but only after the earlier one has passed
      // the same checks.
      result.motors.insert_or_assign(std::move(name), std::move(motor).value());
    }
    out = std::move(result);
    return {};
  }

  template <class Sink>
  static void encode(Sink& out, const Calibration& calibration) {
    json::encode(out, calibration.motors);
  }

 private:
  static bool is_motor_field(std::string_view name) {
    return std::apply([&](const auto&... f) { return ((f.key == name) || ...); },
                      json::Record<MotorCalibration>::fields);
  }

  // One motor's value as a tree; for an object, the first motor field whose name comes twice.
  template <class Source>
  static Status decode_motor_value(Source& in, json::Value& out, std::optional<std::string>& duplicate) {
    auto peeked = in.peek();
    if (!peeked) {
      return std::move(peeked).take_error();
    }
    // Anything but an object is read generically and kept as it is; whether it can stand for a
    // motor is decided later by from_value, after the whole calibration object has been read.
    if (*peeked != json::Peek::Object) {
      return json::decode(in, out);
    }
    json::Object members;
    Status st = in.object("any valid JSON value", [&]() -> Status {
      while (true) {
        auto key = in.next_key();
        if (!key) {
          return std::move(key).take_error();
        }
        if (!*key) {
          return {};
        }
        std::string name(**key);
        json::Value member;
        if (Status s = json::decode(in, member); !s) {
          return s;
        }
        // The test has to come before the insertion below, after which the name would be present
        // in any case. Only motor fields count: a repeated key such as "note" is not recorded, and
        // its last value stays in the tree. Once a repeat is recorded, later ones do not replace
        // it.
        if (!duplicate && members.contains(name) && is_motor_field(name)) {
          duplicate = name;
        }
        members.insert_or_assign(std::move(name), std::move(member));
      }
    });
    if (!st) {
      return st;
    }
    out = json::Value(std::move(members));
    return {};
  }
};

}  // namespace quorin
