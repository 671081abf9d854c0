#pragma once
// The robot account's password, and the marker that remembers it was changed. The password is
// handed to the system tool on its standard input only: never on a command line, never logged,
// never stored.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "main/result.hpp"

namespace quorin::settings {

// Checks the password, then sets it for the account through `sudo -n chpasswd`.
[[nodiscard]] Status set_pi_password(std::optional<std::string> username, std::string password);

// The profile folder (or "." when unknown) joined with ".kestrova_ssh_password_changed".
[[nodiscard]] std::filesystem::path ssh_password_marker_path();
[[nodiscard]] bool get_ssh_password_changed_status();
[[nodiscard]] Status set_ssh_password_changed_status(bool changed);

}  // namespace quorin::settings
