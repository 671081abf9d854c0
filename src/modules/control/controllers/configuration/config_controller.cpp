/*
 * Hands each command to the configuration services and returns their result, adding only what the
 * services need beyond the arguments. The remote configuration commands dereference the credential
 * store, so its pointer must be set.
 */
#include "modules/control/controllers/configuration/config_controller.hpp"

#include <utility>

#include "modules/control/services/configuration/calibration_files.hpp"
#include "modules/control/services/configuration/config_service.hpp"

namespace quorin::config_controller {

Expected<Config> read_config(std::string nickname) { return configuration::read_config(nickname); }

Status write_config(std::string nickname, Config config) {
  return configuration::write_config(nickname, config);
}

Expected<RemoteConfig> read_remote_config(std::shared_ptr<credentials::CredentialStore> store,
                                          std::string nickname) {
  // Only the read needs the default password setting, which is fetched for each call; the write
  // passes just the config and the store.
  const auto password = configuration::default_robot_password_setting();
  return configuration::read_remote_config(nickname, password, *store);
}

Status write_remote_config(std::shared_ptr<credentials::CredentialStore> store, std::string nickname,
                           RemoteConfig config) {
  return configuration::write_remote_config(nickname, config, *store);
}

Expected<json::Value> read_calibration(std::string robot_type, std::string nickname) {
  auto calibration = configuration::read_calibration(robot_type, nickname);
  // A failed read goes back as an error, never as a pair with false in it.
  if (!calibration) return std::move(calibration).take_error();
  return json::Value(json::Array{json::to_value(*calibration), json::Value(true)});
}

Status write_calibration(std::string robot_type, std::string nickname, Calibration calibration) {
  return configuration::write_calibration_file(robot_type, nickname, calibration);
}

// The two layers keep a failed lookup (an error) apart from a lookup that succeeded without a time
// (an empty optional).
Expected<std::optional<std::uint64_t>> get_calibration_modified_at(std::string robot_type,
                                                                   std::string nickname) {
  return configuration::get_calibration_modified_at(robot_type, nickname);
}

}  // namespace quorin::config_controller
