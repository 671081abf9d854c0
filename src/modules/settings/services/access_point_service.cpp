/*
 * Switches the device between access point and Wi-Fi mode by running Python scripts through sudo,
 * and asks nmcli whether a hotspot is up. Both mode changes go through run_script, which checks
 * that the script exists, runs it under a time limit and hands back its JSON reply only when the
 * status member is SUCCESS. The functions ending in _in take the project folder and the time
 * limit; their shorter namesakes fill in the device's folder and leave the limit at its default.
 */
#include "modules/settings/services/access_point_service.hpp"

#include <system_error>
#include <vector>

#include "core/json/json.hpp"
#include "core/platform/console.hpp"
#include "core/types/text_lines.hpp"
#include "core/types/utf8.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/process/run_tool.hpp"

namespace quorin::settings {

namespace {

// Searched for in stderr after a failed run and in stdout after a successful one.
constexpr std::string_view kErrorMarker = "ERROR:";

// The script's reply object once every failure form of its contract has been ruled out.
Expected<json::Value> run_script(const std::filesystem::path& project_dir, std::string_view script,
                                 std::vector<std::string> args, std::string_view status_head,
                                 std::chrono::milliseconds time_limit) {
  const auto path = project_dir / "scripts" / "connection" / "local" / script;
  std::error_code ec;
  // With an error_code, exists does not throw; a path that cannot be examined is reported as not
  // found too.
  if (!std::filesystem::exists(path, ec)) return err("Script not found at: " + path.string());

  process::ChildCommand command;
  command.program = "sudo";
  // -n: where sudo would ask for a password, which nobody could type here, it fails at once.
  command.args = {"-n", "python", path.string()};
  command.args.insert(command.args.end(), std::make_move_iterator(args.begin()),
                      std::make_move_iterator(args.end()));
  command.working_dir = project_dir;
  auto run = process::run_tool(std::move(command), std::nullopt, time_limit);
  if (!run) return err("Failed to execute script: " + run.error());

  if (!run->succeeded()) {
    // The script's own error line is preferred; without one, the message is the caller's
    // status_head followed by the exit status text.
    if (auto line = first_line_containing(utf8::lossy(run->err), kErrorMarker)) return err(std::move(*line));
    return err(std::string(status_head) + process::exit_status_text(run->status));
  }
  const std::string out = utf8::lossy(run->out);
  // A run that succeeded may still have printed the marker. This comes before parsing, so the
  // script's own message wins over a parse failure.
  if (auto line = first_line_containing(out, kErrorMarker)) return err(std::move(*line));
  auto reply = json::parse(out);
  if (!reply) {
    return err(trim_ascii(out).empty() ? "Script produced no output" : "Failed to parse script output");
  }
  // A missing status, or one that is not a string, leaves this empty and so fails the comparison
  // with SUCCESS.
  std::string status;
  if (const json::Value* member = reply->find("status"); member != nullptr && member->is_string()) {
    status = member->as_string();
  }
  if (status != "SUCCESS") return err("Script returned status: " + status);
  return std::move(reply).value();
}

}  // namespace

Expected<std::optional<std::string>> set_access_point_in(const std::filesystem::path& project_dir,
                                                         std::string ssid, std::string password,
                                                         std::chrono::milliseconds time_limit) {
  // Only the SSID is logged, in escaped form; the password is left out of the line.
  platform::out_line("[AccessPoint] Setting access point mode for robot SSID: " + platform::escaped(ssid));
  auto reply = run_script(project_dir, "set_access_point.py",
                          {"--ssid", std::move(ssid), "--password", std::move(password)},
                          "Script failed with status: ", time_limit);
  if (!reply) return std::move(reply).take_error();
  const json::Value* address = reply->find("ip_address");
  // A reply without a usable address still counts as success, because run_script has already
  // accepted its status.
  if (address == nullptr || !address->is_string() || address->as_string().empty())
    return std::optional<std::string>();
  return std::optional<std::string>(address->as_string());
}

Expected<std::string> set_wifi_in(const std::filesystem::path& project_dir, std::string ssid,
                                  std::chrono::milliseconds time_limit) {
  platform::out_line("[WiFi] Disabling access point mode for robot");
  // The status head's odd spacing is what the page and the device's tooling have always seen.
  auto reply = run_script(project_dir, "set_wifi.py", {"--ssid", std::move(ssid)},
                          "Script failed w ith status: ", time_limit);
  if (!reply) return std::move(reply).take_error();
  return std::string("SUCCESS");
}

Expected<std::optional<std::string>> set_access_point(std::string ssid, std::string password) {
  return set_access_point_in(directory::device_project_dir(), std::move(ssid), std::move(password));
}

Expected<std::string> set_wifi(std::string ssid) {
  return set_wifi_in(directory::device_project_dir(), std::move(ssid));
}

Expected<bool> is_access_point_active() {
  platform::out_line("[AccessPoint] Checking if access point is active");
  process::ChildCommand command;
  command.program = "nmcli";
  // Terse output limited to the NAME field of active connections, so the search below sees
  // connection names and no other column. It is a case-sensitive substring match: "Hotspot 2"
  // counts, "hotspot" does not.
  command.args = {"-t", "-f", "NAME", "connection", "show", "--active"};
  auto run = process::run_tool(std::move(command));
  if (!run) return err("Failed to check if access point is active: " + run.error());
  return utf8::lossy(run->out).find("Hotspot") != std::string::npos;
}

}  // namespace quorin::settings
