/*
 * Declares the scan, current-connection, connect and disconnect commands, each returning a
 * nodiscard Expected so that a failure is not dropped unnoticed.
 */
#pragma once
// Commands on the desktop's own wireless connection.

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "modules/settings/models/wifi_network.hpp"

namespace quorin::wifi_controller {

[[nodiscard]] Expected<std::vector<WifiNetwork>> scan_wifi_networks();
// Success can still carry an empty optional, which is separate from an error.
[[nodiscard]] Expected<std::optional<WifiNetwork>> get_current_wifi_connection();
[[nodiscard]] Expected<std::string> connect_to_wifi(std::string ssid, std::string password,
                                                    std::optional<std::string> security);
[[nodiscard]] Expected<std::string> disconnect_from_wifi();

}  // namespace quorin::wifi_controller
