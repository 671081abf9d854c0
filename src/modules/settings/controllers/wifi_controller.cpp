/*
 * Forwards each wireless command to the matching function in settings and returns its result
 * unchanged, errors included; nothing is kept between calls.
 */
#include "modules/settings/controllers/wifi_controller.hpp"

#include "modules/settings/services/wifi_service.hpp"

namespace quorin::wifi_controller {

Expected<std::vector<WifiNetwork>> scan_wifi_networks() { return settings::scan_networks(); }

Expected<std::optional<WifiNetwork>> get_current_wifi_connection() { return settings::read_current_wifi(); }

Expected<std::string> connect_to_wifi(std::string ssid, std::string password,
                                      std::optional<std::string> security) {
  // The strings go on as received, with no trimming or checking at this level.
  return settings::connect_with_profile(ssid, password, security);
}

Expected<std::string> disconnect_from_wifi() { return settings::disconnect_wifi(); }

}  // namespace quorin::wifi_controller
