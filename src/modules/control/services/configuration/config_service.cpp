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
  auto path = directory::get_config_path(nickname);
  if (!path) return std::move(path).take_error();
  return json::read_record_file<Config>(*path, kParseConfigFailed, default_config,
                                        [&](const Config& config) { return write_config(nickname, config); });
}

Status write_config(std::string_view nickname, const Config& config) {
  auto path = directory::get_config_path(nickname);
  if (!path) return std::move(path).take_error();
  return json::write_record_file(*path, config);
}

Expected<RemoteConfig> read_remote_config(std::string_view nickname,
                                          std::optional<std::string_view> default_password,
                                          credentials::CredentialStore& store) {
  auto path = directory::get_remote_config_path(nickname);
  if (!path) return std::move(path).take_error();
  auto config = json::read_record_file<RemoteConfig>(
      *path, kParseConfigFailed, [&] { return default_remote_config(default_password); },
      [&](const RemoteConfig& fresh) { return write_remote_config(nickname, fresh, store); });
  if (!config || !config->password.empty()) return config;
  auto stored = store.read(credentials::robot_password_entry(nickname));
  if (!stored) return std::move(stored).take_error();
  config->password = std::move(*stored).value_or("");
  return config;
}

Status write_remote_config(std::string_view nickname, const RemoteConfig& config,
                           credentials::CredentialStore& store) {
  auto path = directory::get_remote_config_path(nickname);
  if (!path) return std::move(path).take_error();
  const auto entry = credentials::robot_password_entry(nickname);
  Status kept = config.password.empty() ? store.remove(entry) : store.store(entry, config.password);
  if (!kept) return kept;
  // The record's pretty form is the file form, which holds "" for the password.
  return json::write_record_file(*path, config);
}

}  // namespace quorin::configuration
