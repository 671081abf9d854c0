#pragma once
// The robot account's password, and the marker that remembers it was changed. The password is
// handed to the system tool on its standard input only: never on a command line, never logged,
// never stored.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorin::settings {

// Where the program runs: only the kiosk, on the robot's own computer, changes a system
// password.
enum class HostMode { Desktop, Kiosk };

// Checks the password, the mode (kiosk only) and the account (a local account that is not
// root), then sets the password for it through `sudo -n chpasswd`. Nothing is started when a
// check fails.
[[nodiscard]] Status set_pi_password(HostMode mode, std::optional<std::string> username,
                                     std::string password);

// The profile folder (or "." when unknown) joined with ".kestrova_ssh_password_changed".
[[nodiscard]] std::filesystem::path ssh_password_marker_path();
[[nodiscard]] bool get_ssh_password_changed_status();
[[nodiscard]] Status set_ssh_password_changed_status(bool changed);

}  // namespace quorin::settings
