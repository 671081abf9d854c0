#pragma once
// The Linux form of the desktop Wi-Fi service: NetworkManager's nmcli in its terse output
// (-t -f ...), mapped onto the same records, order, answers and error texts as the Windows
// form. A connect registers a WPA2-Personal (AES) connection profile named after the SSID,
// replacing one of that name, and activates it; the pass phrase reaches nmcli through its
// passwd-file, never on the command line.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "modules/settings/models/wifi_network.hpp"

namespace quorin::settings::nmcli_wifi {

inline constexpr std::string_view kProgram = "nmcli";

[[nodiscard]] std::vector<std::string> scan_args();
[[nodiscard]] std::vector<std::string> current_args();
[[nodiscard]] std::vector<std::string> delete_profile_args(std::string_view ssid);
[[nodiscard]] std::vector<std::string> add_profile_args(std::string_view ssid);
[[nodiscard]] std::vector<std::string> connect_args(std::string_view ssid,
                                                    const std::filesystem::path& secrets);
[[nodiscard]] std::vector<std::string> devices_args();
[[nodiscard]] std::vector<std::string> disconnect_args(const std::vector<std::string>& devices);

// The fields of one terse line: split at every ':' that no '\' escapes, with "\:" and "\\"
// read back as ':' and '\'.
[[nodiscard]] std::vector<std::string> terse_fields(std::string_view line);

// The access points of the SSID,SIGNAL,SECURITY listing in printed order; hidden ones (no SSID)
// are left out.
[[nodiscard]] std::vector<WifiNetwork> read_networks(std::string_view output);
// The access point whose ACTIVE field is exactly "yes" in the ACTIVE,SSID,SIGNAL listing, with
// security "Unknown"; the last one when several interfaces are connected.
[[nodiscard]] std::optional<WifiNetwork> read_active(std::string_view output);
// The Wi-Fi devices of the DEVICE,TYPE,STATE listing, and which of them are connected or
// connecting.
struct WifiDevices {
  std::size_t count = 0;
  std::vector<std::string> active;
};
[[nodiscard]] WifiDevices read_devices(std::string_view output);

[[nodiscard]] Expected<std::vector<WifiNetwork>> scan_networks();
[[nodiscard]] Expected<std::optional<WifiNetwork>> read_current_wifi();
[[nodiscard]] Expected<std::string> connect_with_profile(std::string_view ssid, std::string_view password);
[[nodiscard]] Expected<std::string> disconnect_wifi();

}  // namespace quorin::settings::nmcli_wifi
