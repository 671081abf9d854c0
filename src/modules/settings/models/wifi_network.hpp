#pragma once
// One wireless network as the Wi-Fi commands answer it.

#include <cstdint>
#include <string>
#include <tuple>

#include "core/json/json.hpp"

namespace quorin {

struct WifiNetwork {
  std::string ssid;                  // never empty in an answer
  std::int32_t signal_strength = 0;  // percent; 0 when not reported or not readable
  std::string security;              // as the tool prints it; "Unknown" for the current connection
  friend bool operator==(const WifiNetwork&, const WifiNetwork&) = default;
};

template <>
struct json::Record<WifiNetwork> {
  static constexpr std::string_view name = "WifiNetwork";
  static constexpr unsigned operations = json::kEncode;
  static constexpr auto fields = std::make_tuple(
      json::field("ssid", &WifiNetwork::ssid), json::field("signal_strength", &WifiNetwork::signal_strength),
      json::field("security", &WifiNetwork::security));
};

}  // namespace quorin
