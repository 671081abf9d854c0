#pragma once
// The desktop's own wireless connection: list the networks in range, the network it is
// connected to, connect to a WPA2-Personal network with a pass phrase, disconnect. Each call
// asks the system's tool again (NetworkManager's nmcli on Linux, netsh on Windows); the program
// keeps no Wi-Fi state of its own. The pass phrase is never printed, logged or put on a command
// line: it reaches the tool through a file that only the user can read, created under a unique
// name in the user's temporary folder and removed in every outcome.
//
// Errors are a fixed prefix and either the system's error text (the tool could not be started,
// the file could not be written) or the tool's complete standard error (it ended with another
// code than 0), both unchanged, so that the page can recognise a denied access in them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "modules/settings/models/wifi_network.hpp"

namespace quorin::settings {

// Strongest first; networks of equal strength keep the order in which the tool printed them.
void sort_networks_by_signal(std::vector<WifiNetwork>& networks);

[[nodiscard]] Expected<std::vector<WifiNetwork>> scan_networks();
// None when the computer is not connected, or when the tool's query ended with another code
// than 0.
[[nodiscard]] Expected<std::optional<WifiNetwork>> read_current_wifi();
// "Successfully connected to " and the SSID. The security text is only shown in the diagnostic
// line: the profile is always WPA2-Personal with AES.
[[nodiscard]] Expected<std::string> connect_with_profile(std::string_view ssid, std::string_view password,
                                                         const std::optional<std::string>& security);
// "Successfully disconnected from WiFi".
[[nodiscard]] Expected<std::string> disconnect_wifi();

}  // namespace quorin::settings
