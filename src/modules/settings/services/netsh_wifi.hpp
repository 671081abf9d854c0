#pragma once
// The Windows form of the desktop Wi-Fi service: netsh's "wlan" subcommands and a WLAN profile
// document (schema version 1) that it registers. Plain code that runs wherever a netsh answers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "modules/settings/models/wifi_network.hpp"

namespace quorin::settings::netsh_wifi {

inline constexpr std::string_view kProgram = "netsh";

[[nodiscard]] std::vector<std::string> scan_args();
[[nodiscard]] std::vector<std::string> interfaces_args();
[[nodiscard]] std::vector<std::string> add_profile_args(const std::filesystem::path& profile);
[[nodiscard]] std::vector<std::string> connect_args(std::string_view ssid);
[[nodiscard]] std::vector<std::string> disconnect_args();

// The networks of "wlan show networks mode=Bssid", in printed order.
[[nodiscard]] std::vector<WifiNetwork> read_networks(std::string_view output);
// The connected network of "wlan show interfaces", with security "Unknown"; none when the state
// is not exactly "connected" or no SSID was printed.
[[nodiscard]] std::optional<WifiNetwork> read_interfaces(std::string_view output);

// The WPA2-Personal (AES) profile with the SSID as its name and network and the password as
// its key material, each escaped for XML.
[[nodiscard]] std::string profile_document(std::string_view ssid, std::string_view password);
// "temp_wifi_profile_" and the SSID with every character other than an ASCII letter, digit,
// '-' or '_' replaced by '_': the start of the temporary profile file's name.
[[nodiscard]] std::string profile_file_stem(std::string_view ssid);

[[nodiscard]] Expected<std::vector<WifiNetwork>> scan_networks();
[[nodiscard]] Expected<std::optional<WifiNetwork>> read_current_wifi();
[[nodiscard]] Expected<std::string> connect_with_profile(std::string_view ssid, std::string_view password);
[[nodiscard]] Expected<std::string> disconnect_wifi();

}  // namespace quorin::settings::netsh_wifi
