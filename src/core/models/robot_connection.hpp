#pragma once
// A robot's connection settings, and the status readings of this computer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "core/json/json.hpp"

namespace quorin {

// The per-robot file `remote_config.json`, the SSH commands' argument and the reply of
// read_remote_config. Records that cross the command interface hold the password itself; the
// file form never does (see the pretty encoding below).
struct RemoteConfig {
  std::string remote_ip;
  std::string remote_port;  // decimal digits, kept as text
  std::string username;
  std::string password;
  std::string left_arm_port;
  std::string right_arm_port;
  std::string keyboard;
  std::uint32_t fps = 0;
  friend bool operator==(const RemoteConfig&, const RemoteConfig&) = default;
};

// What the battery script prints.
struct BatteryData {
  double voltage = 0.0;
  std::int32_t percent = 0;
  bool charging = false;

  // Stands in a SystemInfo whenever the battery could not be read.
  [[nodiscard]] static BatteryData no_reading() { return BatteryData{-1.0, -1, false}; }
  friend bool operator==(const BatteryData&, const BatteryData&) = default;
};

struct SystemInfo {
  std::string ip_address;
  std::string temperature;
  BatteryData battery_data;
  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

template <>
struct json::Record<RemoteConfig> {
  static constexpr std::string_view name = "RemoteConfig";
  static constexpr unsigned operations = json::kAllOperations;
  static constexpr auto fields = std::make_tuple(
      json::field("remote_ip", &RemoteConfig::remote_ip),
      json::field("remote_port", &RemoteConfig::remote_port),
      json::field("username", &RemoteConfig::username), json::field("password", &RemoteConfig::password),
      json::field("left_arm_port", &RemoteConfig::left_arm_port),
      json::field("right_arm_port", &RemoteConfig::right_arm_port),
      json::field("keyboard", &RemoteConfig::keyboard), json::field("fps", &RemoteConfig::fps));
};

// The pretty form is the form of `remote_config.json`, and a file never holds the password: it
// is written as the empty text there, whatever the record holds (the password itself lives in
// the credential store). The compact form, a command reply, carries it.
template <>
struct json::Codec<RemoteConfig> {
  template <class Source>
  static Status decode(Source& in, RemoteConfig& out) {
    return json::RecordCodec<RemoteConfig>::decode(in, out);
  }

  template <class Sink>
  static void encode(Sink& out, const RemoteConfig& config) {
    if constexpr (Sink::operation == json::kEncodePretty) {
      RemoteConfig stored = config;
      stored.password.clear();
      json::RecordCodec<RemoteConfig>::encode(out, stored);
    } else {
      json::RecordCodec<RemoteConfig>::encode(out, config);
    }
  }
};

namespace models_detail {
inline bool no_charging() { return false; }
}  // namespace models_detail

template <>
struct json::Record<BatteryData> {
  static constexpr std::string_view name = "BatteryData";
  static constexpr unsigned operations = json::kDecodeText | json::kEncode;
  static constexpr auto fields = std::make_tuple(
      json::field("voltage", &BatteryData::voltage), json::field("percent", &BatteryData::percent),
      json::defaulted("charging", &BatteryData::charging, &models_detail::no_charging));
};

// The battery script may print the array form without its last element: `charging` then
// takes its default there too, as it does for an absent key.
template <>
struct json::Codec<BatteryData> {
  template <class Source>
  static Status decode(Source& in, BatteryData& out) {
    auto peeked = in.peek();
    if (!peeked) {
      return std::move(peeked).take_error();
    }
    if (*peeked != json::Peek::Array) {
      return json::RecordCodec<BatteryData>::decode(in, out);
    }
    BatteryData result;
    Status read = in.array(json::RecordCodec<BatteryData>::expected, [&]() -> Status {
      std::size_t count = 0;
      const auto element = [&](auto& member, bool required) -> Expected<bool> {
        auto more = in.next_element();
        if (!more) {
          return std::move(more).take_error();
        }
        if (!*more) {
          if (required) {
            return err(json::detail::invalid_length(
                count, json::detail::array_form_name(json::RecordCodec<BatteryData>::expected, 3)));
          }
          return false;
        }
        if (Status s = json::decode(in, member); !s) {
          return std::move(s).take_error();
        }
        ++count;
        return true;
      };
      if (auto step = element(result.voltage, true); !step) {
        return std::move(step).take_error();
      }
      if (auto step = element(result.percent, true); !step) {
        return std::move(step).take_error();
      }
      if (auto step = element(result.charging, false); !step) {
        return std::move(step).take_error();
      }
      return {};
    });
    if (!read) {
      return read;
    }
    out = result;
    return {};
  }

  template <class Sink>
  static void encode(Sink& out, const BatteryData& battery) {
    json::RecordCodec<BatteryData>::encode(out, battery);
  }
};

template <>
struct json::Record<SystemInfo> {
  static constexpr std::string_view name = "SystemInfo";
  static constexpr unsigned operations = json::kEncode;
  static constexpr auto fields = std::make_tuple(json::field("ip_address", &SystemInfo::ip_address),
                                                 json::field("temperature", &SystemInfo::temperature),
                                                 json::field("battery_data", &SystemInfo::battery_data));
};

}  // namespace quorin
