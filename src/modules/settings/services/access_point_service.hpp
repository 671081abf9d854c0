#pragma once
// The device's network mode: access point on through set_access_point.py, Wi-Fi back through
// set_wifi.py (both run as `sudo -n python SCRIPT ...` in the project folder, and ended when
// they run too long), and whether NetworkManager has a Hotspot connection up. Every value is its
// own argument: no shell.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace quorin::settings {

// How long a script may run: one still running then is ended with its process group, and the
// command fails with "Failed to execute script: did not finish within 180 s and was ended".
inline constexpr std::chrono::milliseconds kDeviceScriptTimeLimit{180'000};

// The ip_address the script reports; none when it reports none or an empty one.
[[nodiscard]] Expected<std::optional<std::string>> set_access_point_in(
    const std::filesystem::path& project_dir, std::string ssid, std::string password,
    std::chrono::milliseconds time_limit = kDeviceScriptTimeLimit);
// "SUCCESS".
[[nodiscard]] Expected<std::string> set_wifi_in(
    const std::filesystem::path& project_dir, std::string ssid,
    std::chrono::milliseconds time_limit = kDeviceScriptTimeLimit);

// The same on the device's project folder.
[[nodiscard]] Expected<std::optional<std::string>> set_access_point(std::string ssid, std::string password);
[[nodiscard]] Expected<std::string> set_wifi(std::string ssid);

[[nodiscard]] Expected<bool> is_access_point_active();

}  // namespace quorin::settings
