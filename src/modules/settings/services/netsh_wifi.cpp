/*
 * Scans, inspects, joins and leaves Wi-Fi networks through the Windows netsh tool. Small functions
 * build the argument lists, the profile and its file name, or parse printed text, without running
 * anything; the operations at the end combine them with the shared wifi_tool helpers. Parsing goes
 * line by line and matches English labels at the line start. Joining is a fixed sequence: write a
 * profile to a temporary file, have netsh import it, remove the file, then connect by profile
 * name.
 */
#include "modules/settings/services/netsh_wifi.hpp"

#include "core/types/text_lines.hpp"
#include "core/types/utf8.hpp"
#include "modules/settings/services/wifi_tool.hpp"

namespace quorin::settings::netsh_wifi {

namespace {

using utf8::trim_white_space;

// One trimmed output line: its label is compared at its start, its value is what follows the
// first ':' (trimmed), and a line without ':' has none.
struct Line {
  // A view into the tool's output, valid only as long as that buffer; the parsers copy into a
  // std::string whatever they keep.
  std::string_view text;
  [[nodiscard]] std::optional<std::string_view> value() const {
    // Splitting at the first colon keeps later ones in the value: "SSID 1 : a:b" gives "a:b".
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return trim_white_space(text.substr(colon + 1));
  }
};

// Every trimmed line of at least 4 bytes.
template <class F>
void for_each_trimmed_line(std::string_view output, F&& visit) {
  for (std::string_view line : TextLines(output)) {
    line = trim_white_space(line);
    // "SSID", the shortest label looked for, has 4 bytes, so a shorter line could match none of
    // them.
    if (line.size() >= 4) visit(Line{line});
  }
}

// A "Signal" line with a value that holds '%' sets the signal; any other leaves it.
void read_signal(const Line& line, std::int32_t& signal) {
  const auto value = line.value();
  if (!value) return;
  const auto percent = value->find('%');
  if (percent == std::string_view::npos) return;
  // For "Signal : 85%" the value is "85%", and "85" is what gets read as the number.
  signal = wifi_tool::read_signal_number(value->substr(0, percent));
}

// Reads the source once and writes to a separate string, so the '&' of an entity is not escaped
// again: "a&b" becomes "a&amp;b". Going byte by byte suits UTF-8, where these five ASCII
// characters do not occur inside a longer sequence.
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// mode=Bssid makes netsh list the access points of each network with their signal; without it
// there would be no Signal lines to read.
std::vector<std::string> scan_args() { return {"wlan", "show", "networks", "mode=Bssid"}; }
std::vector<std::string> interfaces_args() { return {"wlan", "show", "interfaces"}; }
std::vector<std::string> add_profile_args(const std::filesystem::path& profile) {
  return {"wlan", "add", "profile", "filename=" + profile.string()};
}
// netsh connects by the name of a stored profile, not by network name; this works because
// profile_document names the profile after the SSID.
std::vector<std::string> connect_args(std::string_view ssid) {
  return {"wlan", "connect", "name=" + std::string(ssid)};
}
std::vector<std::string> disconnect_args() { return {"wlan", "disconnect"}; }

// Gathers one network at a time in pending. An SSID line opens the next network, and the Signal
// and Security lines that follow fill it in; where several percentages follow one SSID, the last
// one stands.
std::vector<WifiNetwork> read_networks(std::string_view output) {
  std::vector<WifiNetwork> networks;
  WifiNetwork pending;
  for_each_trimmed_line(output, [&](const Line& line) {
    if (line.text.starts_with("SSID")) {
      // The previous network is complete only now that the next one starts. One with an empty
      // name, as a hidden network has, is left out.
      if (!pending.ssid.empty()) networks.push_back(pending);
      if (const auto value = line.value()) pending = WifiNetwork{std::string(*value), 0, ""};
    } else if (line.text.size() >= 6 && line.text.starts_with("Signal")) {
      read_signal(line, pending.signal_strength);
    } else if (line.text.size() >= 8 && line.text.starts_with("Security")) {
      if (const auto value = line.value()) pending.security = std::string(*value);
    }
  });
  // No further SSID line follows the last network, so it has to be stored here.
  if (!pending.ssid.empty()) networks.push_back(pending);
  return networks;
}

std::optional<WifiNetwork> read_interfaces(std::string_view output) {
  std::string ssid;
  std::int32_t signal = 0;
  std::string state;
  for_each_trimmed_line(output, [&](const Line& line) {
    // A BSSID line begins with 'B' and so does not match, which keeps the access point's address
    // from replacing the network name.
    if (line.text.starts_with("SSID")) {
      if (const auto value = line.value()) ssid = std::string(*value);
    } else if (line.text.size() >= 6 && line.text.starts_with("Signal")) {
      read_signal(line, signal);
    } else if (line.text.size() >= 5 && line.text.starts_with("State")) {
      if (const auto value = line.value()) state = std::string(*value);
    }
  });
  // The whole state, not a part of it: "disconnected" holds "connected".
  if (state != "connected" || ssid.empty()) return std::nullopt;
  return WifiNetwork{std::move(ssid), signal, "Unknown"};
}

// The escaped SSID serves as both profile name and network name. Security is fixed to WPA2PSK with
// AES, so the profile suits networks that accept those. With protected set to false, keyMaterial
// holds the passphrase itself rather than an encrypted form, so the returned text is as secret as
// the password.
std::string profile_document(std::string_view ssid, std::string_view password) {
  const std::string name = xml_escaped(ssid);
  std::string xml;
  xml += "<?xml version=\"1.0\"?>\n";
  xml += "<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">\n";
  xml += "    <name>" + name + "</name>\n";
  xml += "    <SSIDConfig>\n";
  xml += "        <SSID>\n";
  xml += "            <name>" + name + "</name>\n";
  xml += "        </SSID>\n";
  xml += "    </SSIDConfig>\n";
  xml += "    <connectionType>ESS</connectionType>\n";
  xml += "    <connectionMode>auto</connectionMode>\n";
  xml += "    <MSM>\n";
  xml += "        <security>\n";
  xml += "            <authEncryption>\n";
  xml += "                <authentication>WPA2PSK</authentication>\n";
  xml += "                <encryption>AES</encryption>\n";
  xml += "                <useOneX>false</useOneX>\n";
  xml += "            </authEncryption>\n";
  xml += "            <sharedKey>\n";
  xml += "                <keyType>passPhrase</keyType>\n";
  xml += "                <protected>false</protected>\n";
  xml += "                <keyMaterial>" + xml_escaped(password) + "</keyMaterial>\n";
  xml += "            </sharedKey>\n";
  xml += "        </security>\n";
  xml += "    </MSM>\n";
  xml += "</WLANProfile>";
  return xml;
}

// Each byte other than an ASCII letter, digit, '-' or '_' becomes '_', so separators and
// characters Windows refuses stay out of the file name. A multi-byte character gives one
// underscore per byte: "Café 1" ends the stem as "Caf___1". Different SSIDs can share a stem.
std::string profile_file_stem(std::string_view ssid) {
  std::string stem = "temp_wifi_profile_";
  for (const char c : ssid) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    stem.push_back(plain ? c : '_');
  }
  return stem;
}

Expected<std::vector<WifiNetwork>> scan_networks() {
  return wifi_tool::scan(kProgram, scan_args(), read_networks);
}

Expected<std::optional<WifiNetwork>> read_current_wifi() {
  return wifi_tool::current(kProgram, interfaces_args(), read_interfaces);
}

Expected<std::string> connect_with_profile(std::string_view ssid, std::string_view password) {
  auto profile =
      wifi_tool::SecretFile::create(profile_file_stem(ssid), ".xml", profile_document(ssid, password));
  if (!profile) return std::move(profile).take_error();
  auto added = wifi_tool::run(kProgram, add_profile_args(profile->path()), wifi_tool::kAddStartFailed);
  // Removed before the outcome is examined, so that both failure returns below, and the connect
  // step, come after the file with the password has been dealt with.
  profile->remove();
  if (!added) return std::move(added).take_error();
  // A tool that could not be started was handled above; this is one that ran and reported failure,
  // so its own error text is added.
  if (!added->succeeded()) return err(std::string(wifi_tool::kAddFailed) + wifi_tool::error_text(*added));
  // Has to follow the import, since the profile named here must already be stored.
  auto connected = wifi_tool::run_checked(kProgram, connect_args(ssid), wifi_tool::kConnectStartFailed,
                                          wifi_tool::kConnectFailed);
  if (!connected) return std::move(connected).take_error();
  return wifi_tool::connected_text(ssid);
}

Expected<std::string> disconnect_wifi() {
  auto run = wifi_tool::run_checked(kProgram, disconnect_args(), wifi_tool::kDisconnectStartFailed,
                                    wifi_tool::kDisconnectFailed);
  if (!run) return std::move(run).take_error();
  // The tool's own output is not passed on; success is answered with a fixed text.
  return std::string(wifi_tool::kDisconnected);
}

}  // namespace quorin::settings::netsh_wifi
