#pragma once
// Readings of the computer the program runs on (on the kiosk, the robot itself): the battery,
// as the runtime's battery script reports it, and the network address.

#include <string>
#include <string_view>
#include <vector>

#include "core/models/robot_connection.hpp"
#include "core/result.hpp"

namespace quorin::settings {

// Runs the battery script with the runtime's interpreter in the module folder and reads the
// BatteryData object it prints.
[[nodiscard]] Expected<BatteryData> get_battery_data();

// The address, "Unknown" as the temperature, and the battery reading (the unknown reading when
// the script fails). Never fails.
[[nodiscard]] SystemInfo get_system_info();

// The computer's network address by the selection rule of choose_address: from the interface
// list, or from ipconfig's output where that is the platform's source.
[[nodiscard]] std::string system_address();

// The values of the "IPv4 Address" lines of ipconfig's output, in output order.
[[nodiscard]] std::vector<std::string> ipconfig_addresses(std::string_view output);
// True for a dotted-quad 10.x.x.x, 172.16-31.x.x or 192.168.x.x.
[[nodiscard]] bool is_private_ipv4(std::string_view address);
// The first private address, else the first address, else "Disconnected".
[[nodiscard]] std::string choose_address(const std::vector<std::string>& addresses);

}  // namespace quorin::settings
