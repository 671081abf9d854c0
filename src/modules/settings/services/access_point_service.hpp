#pragma once
// The device's network mode: access point on through set_access_point.py, Wi-Fi back through
// set_wifi.py (both run as `sudo python SCRIPT ...` in the project folder), and whether
// NetworkManager has a Hotspot connection up. Every value is its own argument: no shell.

#include <filesystem>
#include <optional>
#include <string>

#include "main/result.hpp"

namespace quorin::settings {

// The ip_address the script reports; none when it reports none or an empty one.
[[nodiscard]] Expected<std::optional<std::string>> set_access_point_in(
    const std::filesystem::path& project_dir, std::string ssid, std::string password);
// "SUCCESS".
[[nodiscard]] Expected<std::string> set_wifi_in(const std::filesystem::path& project_dir, std::string ssid);

// The same on the device's project folder.
[[nodiscard]] Expected<std::optional<std::string>> set_access_point(std::string ssid, std::string password);
[[nodiscard]] Expected<std::string> set_wifi(std::string ssid);

[[nodiscard]] Expected<bool> is_access_point_active();

}  // namespace quorin::settings
