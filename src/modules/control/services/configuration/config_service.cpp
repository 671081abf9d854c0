#include "modules/control/services/configuration/config_service.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "core/json/record_file.hpp"
#include "core/platform/platform.hpp"
#include "services/directory/runtime_dirs.hpp"

namespace quorin::configuration {

namespace {

constexpr std::string_view kParseConfigFailed = "Failed to parse config file: ";

// A robot's file, below the lerobot cache folder that holds the robot's own folder.
Expected<json::StoredFile> robot_file(Expected<std::filesystem::path> path) {
  if (!path) return std::move(path).take_error();
  auto cache = directory::get_lerobot_cache_dir();
  if (!cache) return std::move(cache).take_error();
  return json::StoredFile("config file", *cache, path->lexically_relative(*cache));
}

// The robot's password in the store made what `config` holds: stored, or removed for an empty
// one; nothing when it holds that already.
Status put_password(std::string_view nickname, const std::optional<std::string>& before,
                    std::string_view password, credentials::CredentialStore& store) {
  const auto entry = credentials::robot_password_entry(nickname);
  if (password.empty()) return before ? store.remove(entry) : Status{};
  if (before && *before == password) return {};
  return store.store(entry, password);
}

// Writes the record as the robot's file, under its lock, and its password into the store, as one
// change: the file is written beside its name first (where a full disk fails it), then the password
// is changed, then the file is renamed into place; a rename that fails puts the password back as it
// was. Whatever fails, the file and the password stay as they were acknowledged before, and the
// error says what failed.
Status write_with_password(std::string_view nickname, const json::StoredFile::Locked& locked,
                           const RemoteConfig& config, credentials::CredentialStore& store) {
  const auto entry = credentials::robot_password_entry(nickname);
  auto before = store.read(entry);
  if (!before) return err("The robot's password cannot be read from the credential store: " + before.error());
  bool changed = false;
  // The record's pretty form is the file form, which holds "" for the password.
  Status written = locked.write(json::to_string_pretty(config), [&]() -> Status {
    if (Status put = put_password(nickname, *before, config.password, store); !put) {
      return err("The robot's password cannot be stored in the credential store: " + put.error());
    }
    changed = true;
    return {};
  });
  if (written || !changed) return written;
  Status undone =
      put_password(nickname, config.password.empty() ? std::nullopt : std::optional(config.password),
                   before->value_or(""), store);
  if (!undone) {
    return err(written.error() + "; the password stored before could not be put back: " + undone.error());
  }
  return written;
}

}  // namespace

Config default_config() {
  Config config;
  config.leader_arms.emplace("main", Arm{"COM18"});
  config.follower_arms.emplace("main", Arm{"COM21"});
  config.cameras.emplace("main", Camera{"opencv", 0, 30, 640, 480, "rgb"});
  return config;
}

RemoteConfig default_remote_config(std::optional<std::string_view> default_password) {
  RemoteConfig config;
  config.remote_ip = "";
  config.remote_port = "22";
  config.username = "kestrova";
  config.password = std::string(default_password.value_or(""));
  config.left_arm_port = std::string(platform::default_left_arm_port());
  config.right_arm_port = std::string(platform::default_right_arm_port());
  config.keyboard = "keyboard";
  config.fps = 30;
  return config;
}

std::optional<std::string> default_robot_password_setting() {
  const char* value = std::getenv("KESTROVA_DEFAULT_ROBOT_PASSWORD");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Expected<Config> read_config(std::string_view nickname) {
  auto file = robot_file(directory::get_config_path(nickname));
  if (!file) return std::move(file).take_error();
  return json::read_or_create_record_file<Config>(*file, kParseConfigFailed, default_config);
}

Status write_config(std::string_view nickname, const Config& config) {
  auto file = robot_file(directory::get_config_path(nickname));
  if (!file) return std::move(file).take_error();
  return json::write_record_file(*file, config);
}

Expected<RemoteConfig> read_remote_config(std::string_view nickname,
                                          std::optional<std::string_view> default_password,
                                          credentials::CredentialStore& store) {
  auto file = robot_file(directory::get_remote_config_path(nickname));
  if (!file) return std::move(file).take_error();
  auto locked = file->lock();
  if (!locked) return std::move(locked).take_error();
  auto text = locked->read();
  if (!text) return std::move(text).take_error();
  RemoteConfig config;
  if (*text) {
    auto decoded = json::decode_record<RemoteConfig>(**text, kParseConfigFailed);
    if (!decoded) return decoded;
    config = std::move(decoded).value();
  } else {
    config = default_remote_config(default_password);
    if (config.password.empty()) {
      // An empty default leaves whatever password the store holds for the nickname.
      if (Status written = locked->write(json::to_string_pretty(config)); !written)
        return std::move(written).take_error();
    } else if (Status written = write_with_password(nickname, *locked, config, store); !written) {
      return std::move(written).take_error();
    }
  }
  if (!config.password.empty()) return config;
  auto stored = store.read(credentials::robot_password_entry(nickname));
  if (!stored) return std::move(stored).take_error();
  config.password = std::move(*stored).value_or("");
  return config;
}

Status write_remote_config(std::string_view nickname, const RemoteConfig& config,
                           credentials::CredentialStore& store) {
  auto file = robot_file(directory::get_remote_config_path(nickname));
  if (!file) return std::move(file).take_error();
  auto locked = file->lock();
  if (!locked) return std::move(locked).take_error();
  return write_with_password(nickname, *locked, config, store);
}

}  // namespace quorin::configuration
