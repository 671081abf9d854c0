#pragma once
// Commands on a robot's configuration files: config.json, remote_config.json and its
// calibration files.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "core/models/hardware_config.hpp"
#include "core/models/robot_connection.hpp"
#include "core/result.hpp"
#include "services/credentials/credential_store.hpp"

namespace quorin::config_controller {

[[nodiscard]] Expected<Config> read_config(std::string nickname);
[[nodiscard]] Status write_config(std::string nickname, Config config);
[[nodiscard]] Expected<RemoteConfig> read_remote_config(std::shared_ptr<credentials::CredentialStore> store,
                                                        std::string nickname);
[[nodiscard]] Status write_remote_config(std::shared_ptr<credentials::CredentialStore> store,
                                         std::string nickname, RemoteConfig config);

// [calibration, true]: the page takes the second element as "the calibration was found".
[[nodiscard]] Expected<json::Value> read_calibration(std::string robot_type, std::string nickname);
[[nodiscard]] Status write_calibration(std::string robot_type, std::string nickname, Calibration calibration);
[[nodiscard]] Expected<std::optional<std::uint64_t>> get_calibration_modified_at(std::string robot_type,
                                                                                 std::string nickname);

}  // namespace quorin::config_controller
