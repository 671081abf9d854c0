/*
 * Gathers the battery reading and the network address into one SystemInfo. The battery comes from
 * a Python script whose standard output is checked as UTF-8 and then parsed as JSON. The address
 * comes either from the platform's interface list or from ipconfig's text, and both candidate
 * lists go through the same selection rule. Failures stay distinct in get_battery_data, but
 * get_system_info replaces them with placeholder values.
 */
#include "modules/settings/services/system_info_service.hpp"

#include <array>

#include "core/json/json.hpp"
#include "core/platform/platform.hpp"
#include "core/types/decimal.hpp"
#include "core/types/text_lines.hpp"
#include "core/types/utf8.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/process/run_tool.hpp"

namespace quorin::settings {

namespace {

constexpr std::string_view kBatteryScript = "src/lerobot/scripts/kestrova/battery/battery.py";
constexpr std::string_view kAddressMarker = "IPv4 Address";
constexpr std::string_view kDisconnected = "Disconnected";

// The decoder's description of the first invalid sequence.
std::string utf8_error_text(std::string_view bytes) {
  // Steps by whole sequences, so the reported index is the byte offset where the bad one starts:
  // two ASCII letters followed by an invalid byte report index 2.
  for (std::size_t i = 0; i < bytes.size();) {
    const auto sequence = utf8::sequence_at(bytes, i);
    if (!sequence.valid) {
      return "invalid utf-8 sequence of " + std::to_string(sequence.length) + " bytes from index " +
             std::to_string(i);
    }
    i += sequence.length;
  }
  return "invalid utf-8";
}

std::optional<unsigned> octet(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  const auto value = parse_decimal<unsigned>(part);
  // An empty optional compares as not greater than 255, so a failed parse skips this return and
  // leaves as nullopt through the next one.
  if (value > 255U) return std::nullopt;
  return value;
}

}  // namespace

// Both folders are resolved before anything is started, so a missing runtime is reported with the
// lookup's own error and without a script prefix.
Expected<BatteryData> get_battery_data() {
  auto module_dir = directory::get_lerobot_dir();
  if (!module_dir) return std::move(module_dir).take_error();
  auto scripts_dir = directory::get_venv_scripts_dir();
  if (!scripts_dir) return std::move(scripts_dir).take_error();

  process::ChildCommand command;
  command.program = (*scripts_dir / platform::venv_python_name()).string();
  command.args = {(*module_dir / kBatteryScript).string()};
  command.working_dir = *module_dir;
  auto run = process::run_tool(std::move(command));
  if (!run) return err("Failed to execute battery script: " + run.error());
  if (!run->succeeded()) return err("Battery script failed: " + utf8::lossy(run->err));
  // Output is data, so invalid bytes are an error here, whereas the script's error text above is
  // only shown and may be converted lossily.
  if (!utf8::is_valid(run->out)) {
    return err("Failed to read script output: " + utf8_error_text(run->out));
  }
  auto reading = json::from_str<BatteryData>(run->out);
  if (!reading) return err("Failed to parse battery data: " + reading.error());
  return std::move(reading).value();
}

std::vector<std::string> ipconfig_addresses(std::string_view output) {
  std::vector<std::string> values;
  for (std::string_view line : TextLines(output)) {
    if (line.find(kAddressMarker) == std::string_view::npos) continue;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      value = value.substr(0, value.find(':'));
      values.emplace_back(trim_ascii(value));
    }
  }
  return values;
}

bool is_private_ipv4(std::string_view address) {
  std::array<unsigned, 4> parts{};
  std::size_t count = 0;
  while (true) {
    const auto dot = address.find('.');
    // Checked before the write below, so a fifth part, as in "10.0.0.1.5", returns false instead
    // of running past the array.
    if (count == parts.size()) return false;
    const auto value = octet(address.substr(0, dot));
    if (!value) return false;
    parts[count++] = *value;
    if (dot == std::string_view::npos) break;
    address.remove_prefix(dot + 1);
  }
  if (count != 4) return false;
  return parts[0] == 10 || (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31) ||
         (parts[0] == 192 && parts[1] == 168);
}

std::string choose_address(const std::vector<std::string>& addresses) {
  for (const auto& address : addresses) {
    if (is_private_ipv4(address)) return address;
  }
  return addresses.empty() ? std::string(kDisconnected) : addresses.front();
}

std::string system_address() {
  if (platform::system_address_source() == platform::AddressSource::InterfaceList) {
    return choose_address(platform::interface_ipv4_addresses());
  }
  process::ChildCommand ipconfig;
  ipconfig.program = "ipconfig";
  auto run = process::run_tool(std::move(ipconfig));
  // A tool that cannot start and output that is not UTF-8 both read as no connection, since this
  // function has no way to return an error.
  if (!run || !utf8::is_valid(run->out)) return std::string(kDisconnected);
  return choose_address(ipconfig_addresses(run->out));
}

SystemInfo get_system_info() {
  SystemInfo info;
  info.ip_address = system_address();
  info.temperature = "Unknown";
  auto battery = get_battery_data();
  // The battery error text is dropped here; callers that need the cause use get_battery_data
  // directly.
  info.battery_data = battery ? *battery : BatteryData::no_reading();
  return info;
}

}  // namespace quorin::settings
