#pragma once
// A robot's two files in its own folder of the lerobot cache: config.json (its hardware
// configuration) and remote_config.json (how the desktop reaches it). Reading a file that does
// not exist yet writes the built-in default there and answers it, under the file's lock and only
// while no other process of the program has written the file meanwhile: a read never replaces an
// acknowledged write.
//
// The robot's login password never reaches remote_config.json: the file's form writes it as
// the empty text, and the password itself lives in the per-user credential store under the
// robot's nickname. A non-empty password found in an older file is answered as it stands and
// moves to the store at the next write.

#include <optional>
#include <string_view>

#include "core/models/hardware_config.hpp"
#include "core/models/robot_connection.hpp"
#include "core/result.hpp"
#include "services/credentials/credential_store.hpp"

namespace quorin::configuration {

// The default Config: "main" in each map, leader arm on "COM18", follower arm on "COM21", and
// an opencv camera 0 at 640x480, 30 fps, rgb.
[[nodiscard]] Config default_config();
// The default RemoteConfig; its password is the default-robot-password setting, empty when
// the setting is not given (there is no built-in password).
[[nodiscard]] RemoteConfig default_remote_config(std::optional<std::string_view> default_password);

// The default-robot-password setting: the environment variable KESTROVA_DEFAULT_ROBOT_PASSWORD,
// none when unset.
[[nodiscard]] std::optional<std::string> default_robot_password_setting();

[[nodiscard]] Expected<Config> read_config(std::string_view nickname);
[[nodiscard]] Status write_config(std::string_view nickname, const Config& config);

// A password that is empty in the file is taken from the credential store (empty when the store
// holds none). The file and the password are read under the lock that a write holds across both.
// The default written for a missing file stores a default password that is set, and never
// removes a stored one.
[[nodiscard]] Expected<RemoteConfig> read_remote_config(std::string_view nickname,
                                                        std::optional<std::string_view> default_password,
                                                        credentials::CredentialStore& store);
// The password goes to the credential store first (an empty one removes the entry); only then
// is the file written, so a password that cannot be stored is never left behind. Both steps
// happen under the file's lock.
[[nodiscard]] Status write_remote_config(std::string_view nickname, const RemoteConfig& config,
                                         credentials::CredentialStore& store);

}  // namespace quorin::configuration
