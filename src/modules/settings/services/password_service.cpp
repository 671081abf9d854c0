/*
 * Sets a local account's password through chpasswd and keeps a marker file that records a change.
 * A password request passes its text, mode and account checks in order, and only then is a child
 * process started. The marker functions share one path and work apart from the password:
 * set_pi_password does not touch the marker, so a caller that wants the change recorded sets it
 * separately.
 */
#include "modules/settings/services/password_service.hpp"

#include <system_error>

#include "core/platform/os_error.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/whole_file.hpp"
#include "core/types/text_lines.hpp"
#include "core/types/utf8.hpp"
#include "services/directory/text.hpp"
#include "services/process/run_tool.hpp"
#include "services/process/unique_fd.hpp"

namespace quorin::settings {

namespace {

constexpr std::string_view kMarkerName = ".kestrova_ssh_password_changed";

// chpasswd reads "name:password" lines: a ':' in the name or a line break in either would set
// some other account's password, so such values are refused rather than passed on.
Status check_chpasswd_fields(std::string_view username, std::string_view password) {
  if (username.empty()) return err("Username cannot be empty");
  // The explicit length keeps the NUL in the set; a view built from the plain literal would end
  // before it.
  if (username.find_first_of(std::string_view(":\n\r\0", 4)) != std::string_view::npos) {
    return err("Username contains characters that are not allowed");
  }
  if (password.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return err("Password cannot contain line breaks");
  }
  return {};
}

}  // namespace

Status set_pi_password(HostMode mode, std::optional<std::string> username, std::string password) {
  // Trimming serves this test only: eight spaces are refused as empty, while outer spaces of an
  // accepted password are passed on unchanged.
  if (trim_ascii(password).empty()) return err("Password cannot be empty");
  if (password.size() < 8) return err("Password must be at least 8 characters");
  if (mode != HostMode::Kiosk) return err("Setting system password is only supported in kiosk mode");
  // A missing username becomes the empty string, which the field check refuses.
  const std::string name = username.value_or("");
  if (auto checked = check_chpasswd_fields(name, password); !checked) return checked;
  const auto uid = platform::local_account_uid(name);
  if (!uid) return err("No local account named " + directory::quoted(utf8::lossy(name)));
  // Tests the uid rather than the name, so an account that shares uid 0 is refused whatever it is
  // called.
  if (*uid == 0) return err("Setting the password of a root account is not allowed");

  process::ChildCommand command;
  command.program = "sudo";
  // With -n sudo fails instead of prompting when it would need a password of its own.
  command.args = {"-n", "chpasswd"};
  std::string line = name + ":" + password + "\n";
  auto run = process::run_tool(std::move(command), line);
  // The line held the password in clear: wipe our copy before it is freed.
  std::fill(line.begin(), line.end(), '\0');
  std::fill(password.begin(), password.end(), '\0');
  if (!run) return err("Failed to set password: " + run.error());
  if (!run->succeeded()) {
    // Prefers the tool's own error output and falls back to the exit status, so a silent failure
    // still names a cause.
    std::string cause(trim_ascii(utf8::lossy(run->err)));
    if (cause.empty()) cause = process::exit_status_text(run->status);
    return err("Failed to set password: " + cause);
  }
  return {};
}

std::filesystem::path ssh_password_marker_path() {
  return platform::home_dir().value_or(std::filesystem::path(".")) / kMarkerName;
}

// The error code of the status query alone decides; the file's content is not read.
bool get_ssh_password_changed_status() {
  std::error_code ec;
  (void)std::filesystem::status(ssh_password_marker_path(), ec);
  return !ec;
}

Status set_ssh_password_changed_status(bool changed) {
  const auto path = ssh_password_marker_path();
  if (changed) {
    if (int e = platform::replace_file_contents(path, "true"); e != 0) {
      return err("Failed to write password status file: " + platform::os_error(e));
    }
    return {};
  }
  std::error_code removed;
  // A return of false without an error means the file was already absent, so clearing an unset
  // marker succeeds.
  if (!std::filesystem::remove(path, removed) && removed) {
    return err("Failed to remove password status file: " + platform::os_error(removed.value()));
  }
  return {};
}

}  // namespace quorin::settings
