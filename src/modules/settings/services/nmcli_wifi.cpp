/*
 * Builds nmcli command lines, turns their terse output into Wi-Fi records, and combines both into
 * scan, query, connect and disconnect calls. Text flows one way: output is cut into lines, each
 * line into unescaped fields, and a reader keeps the records whose field count and contents fit.
 * The fields an argument builder asks for and the positions its reader indexes have to change
 * together. Processes are started through wifi_tool, which also supplies the shared error
 * prefixes; nothing is remembered between calls.
 */
#include "modules/settings/services/nmcli_wifi.hpp"

#include "core/types/text_lines.hpp"
#include "modules/settings/services/wifi_tool.hpp"

namespace quorin::settings::nmcli_wifi {

namespace {

// nmcli reads the secrets of an activation from this file, one "setting.property:value" a line.
constexpr std::string_view kPskLine = "802-11-wireless-security.psk:";
constexpr std::string_view kNoDevice = "There is no Wi-Fi device on the system.";

// The fields of every non-empty line.
template <class F>
void for_each_record(std::string_view output, F&& visit) {
  for (std::string_view line : TextLines(output)) {
    if (!line.empty()) visit(terse_fields(line));
  }
}

}  // namespace

// Positions 0, 1 and 2 in read_networks depend on this field order. Asking for a fourth field
// would make it drop every record, since it accepts exactly three.
std::vector<std::string> scan_args() {
  return {"-t", "-f", "SSID,SIGNAL,SECURITY", "device", "wifi", "list"};
}
// With "--rescan no" nmcli answers from the access points NetworkManager already knows, so asking
// for the current network does not wait for a radio scan.
std::vector<std::string> current_args() {
  return {"-t", "-f", "ACTIVE,SSID,SIGNAL", "device", "wifi", "list", "--rescan", "no"};
}
// The id keyword makes nmcli match the SSID against connection names, so an SSID that looks like a
// UUID or a path is not taken for one.
std::vector<std::string> delete_profile_args(std::string_view ssid) {
  return {"connection", "delete", "id", std::string(ssid)};
}
// The rsn and ccmp values limit the profile to WPA2 with AES. No psk is among the arguments; the
// key arrives at activation, from the file named in connect_args.
std::vector<std::string> add_profile_args(std::string_view ssid) {
  return {"connection",
          "add",
          "type",
          "wifi",
          "con-name",
          std::string(ssid),
          "ssid",
          std::string(ssid),
          "wifi-sec.key-mgmt",
          "wpa-psk",
          "wifi-sec.proto",
          "rsn",
          "wifi-sec.pairwise",
          "ccmp",
          "connection.autoconnect",
          "yes"};
}
std::vector<std::string> connect_args(std::string_view ssid, const std::filesystem::path& secrets) {
  return {"connection", "up", "id", std::string(ssid), "passwd-file", secrets.string()};
}
std::vector<std::string> devices_args() { return {"-t", "-f", "DEVICE,TYPE,STATE", "device", "status"}; }
// Expects at least one device; disconnect_wifi returns before this call when its list is empty.
std::vector<std::string> disconnect_args(const std::vector<std::string>& devices) {
  std::vector<std::string> args = {"device", "disconnect"};
  args.insert(args.end(), devices.begin(), devices.end());
  return args;
}

// Starts with one empty field, so even an empty line yields one, and adjacent colons yield empty
// fields. An escaped character is copied without being tested as a separator: "Home\:5G:70:WPA2"
// gives "Home:5G", "70" and "WPA2". A lone backslash at the end of the line has nothing to escape
// and is kept.
std::vector<std::string> terse_fields(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      fields.back().push_back(line[++i]);
    } else if (line[i] == ':') {
      fields.emplace_back();
    } else {
      fields.back().push_back(line[i]);
    }
  }
  return fields;
}

std::vector<WifiNetwork> read_networks(std::string_view output) {
  std::vector<WifiNetwork> networks;
  for_each_record(output, [&](const std::vector<std::string>& fields) {
    // An empty security field still passes; a wrong field count or an empty SSID drops the record.
    if (fields.size() != 3 || fields[0].empty()) return;
    networks.push_back(WifiNetwork{fields[0], wifi_tool::read_signal_number(fields[1]), fields[2]});
  });
  return networks;
}

std::optional<WifiNetwork> read_active(std::string_view output) {
  std::optional<WifiNetwork> active;
  for_each_record(output, [&](const std::vector<std::string>& fields) {
    if (fields.size() != 3 || fields[0] != "yes" || fields[1].empty()) return;
    active = WifiNetwork{fields[1], wifi_tool::read_signal_number(fields[2]), "Unknown"};
  });
  return active;
}

// The type must equal "wifi", which leaves out entries such as "wifi-p2p". The state is tested by
// its prefix because "disconnected" also contains "connect" and must not count as active.
WifiDevices read_devices(std::string_view output) {
  WifiDevices devices;
  for_each_record(output, [&](const std::vector<std::string>& fields) {
    if (fields.size() != 3 || fields[1] != "wifi") return;
    ++devices.count;
    // "connected", "connected (externally)", "connecting (configuring)" and the like.
    if (fields[2].starts_with("connect")) devices.active.push_back(fields[0]);
  });
  return devices;
}

Expected<std::vector<WifiNetwork>> scan_networks() {
  return wifi_tool::scan(kProgram, scan_args(), read_networks);
}

Expected<std::optional<WifiNetwork>> read_current_wifi() {
  return wifi_tool::current(kProgram, current_args(), read_active);
}

Expected<std::string> connect_with_profile(std::string_view ssid, std::string_view password) {
  // A line break would start a further line of the secrets file.
  if (password.find_first_of("\r\n") != std::string_view::npos) {
    return err(std::string(wifi_tool::kProfileFileFailed) + "the pass phrase must not hold a line break");
  }
  // Created before the old profile is deleted, so a failure here leaves that profile in place.
  auto secrets = wifi_tool::MemorySecretFile::create("quorin-wifi-secrets",
                                                     std::string(kPskLine) + std::string(password) + "\n");
  if (!secrets) return std::move(secrets).take_error();
  // A profile of the same name is replaced, as the Windows form does; there may be none.
  auto deleted = wifi_tool::run(kProgram, delete_profile_args(ssid), wifi_tool::kAddStartFailed);
  // Only a failure to start nmcli ends the call here. A non-zero exit, as when no such profile
  // exists, is passed over because run leaves the exit status to its caller.
  if (!deleted) return std::move(deleted).take_error();
  auto added = wifi_tool::run_checked(kProgram, add_profile_args(ssid), wifi_tool::kAddStartFailed,
                                      wifi_tool::kAddFailed);
  if (!added) return std::move(added).take_error();
  // The secrets path names a descriptor under /proc/self, which nmcli resolves in its own process,
  // so the descriptor has to be handed down to it. The secrets object outlives the run below and
  // keeps the descriptor open meanwhile.
  const int inherited[] = {secrets->fd()};
  auto connected =
      wifi_tool::run_checked(kProgram, connect_args(ssid, secrets->path()), wifi_tool::kConnectStartFailed,
                             wifi_tool::kConnectFailed, inherited);
  if (!connected) return std::move(connected).take_error();
  return wifi_tool::connected_text(ssid);
}

// The listing decides between three outcomes: no Wi-Fi device is an error, devices with none
// active is success without a second command, and otherwise all active devices go into one
// disconnect command.
Expected<std::string> disconnect_wifi() {
  auto listed = wifi_tool::run_checked(kProgram, devices_args(), wifi_tool::kDisconnectStartFailed,
                                       wifi_tool::kDisconnectFailed);
  if (!listed) return std::move(listed).take_error();
  const WifiDevices devices = read_devices(*listed);
  if (devices.count == 0) return err(std::string(wifi_tool::kDisconnectFailed) + std::string(kNoDevice));
  // Nothing connected: already where the call wants to be.
  if (devices.active.empty()) return std::string(wifi_tool::kDisconnected);
  auto run = wifi_tool::run_checked(kProgram, disconnect_args(devices.active),
                                    wifi_tool::kDisconnectStartFailed, wifi_tool::kDisconnectFailed);
  if (!run) return std::move(run).take_error();
  return std::string(wifi_tool::kDisconnected);
}

}  // namespace quorin::settings::nmcli_wifi
