/*
 * Routes each Wi-Fi call to the netsh or the nmcli implementation, as the platform reports which
 * tool applies. Both sides offer the same four operations with the same result types, so callers
 * need not know which one ran. The signal sort lives here as well and is applied by the shared
 * scan helper, not by the routing functions.
 */
#include "modules/settings/services/wifi_service.hpp"

#include <algorithm>

#include "core/platform/console.hpp"
#include "core/platform/platform.hpp"
#include "modules/settings/services/netsh_wifi.hpp"
#include "modules/settings/services/nmcli_wifi.hpp"
#include "services/directory/text.hpp"

namespace quorin::settings {

namespace {

bool uses_netsh() { return platform::desktop_wifi_tool() == platform::WifiTool::Netsh; }

}  // namespace

void sort_networks_by_signal(std::vector<WifiNetwork>& networks) {
  std::stable_sort(networks.begin(), networks.end(), [](const WifiNetwork& a, const WifiNetwork& b) {
    // Strictly greater, as the sort requires: equal strengths must compare false both ways.
    // Signals 70, 80, 70 become 80 and then the two 70s in their first order.
    return a.signal_strength > b.signal_strength;
  });
}

Expected<std::vector<WifiNetwork>> scan_networks() {
  return uses_netsh() ? netsh_wifi::scan_networks() : nmcli_wifi::scan_networks();
}

Expected<std::optional<WifiNetwork>> read_current_wifi() {
  return uses_netsh() ? netsh_wifi::read_current_wifi() : nmcli_wifi::read_current_wifi();
}

Expected<std::string> connect_with_profile(std::string_view ssid, std::string_view password,
                                           const std::optional<std::string>& security) {
  // The security in its diagnostic form, cut as every outside text is; the password is never
  // shown.
  platform::out_line(
      "Connecting to WiFi: " + platform::escaped(ssid) + " and security: " +
      (security ? "Some(" + directory::quoted(platform::shortened(*security)) + ")" : std::string("None")));
  return uses_netsh() ? netsh_wifi::connect_with_profile(ssid, password)
                      : nmcli_wifi::connect_with_profile(ssid, password);
}

Expected<std::string> disconnect_wifi() {
  return uses_netsh() ? netsh_wifi::disconnect_wifi() : nmcli_wifi::disconnect_wifi();
}

}  // namespace quorin::settings
