#pragma once
// The commands of remote inference: decode, call the service, answer.

#include <memory>
#include <optional>
#include <string>

#include "database/database.hpp"
#include "main/handle/app_handle.hpp"
#include "main/models/control_config.hpp"
#include "main/result.hpp"
#include "modules/control/services/remote_control/remote_process.hpp"

namespace quorin::inference_controller {

[[nodiscard]] Expected<std::string> start_remote_inference(AppHandle& app,
                                                           std::shared_ptr<RemoteInferenceProcess> state,
                                                           RemoteInferenceConfig config,
                                                           db::SharedConnection connection);
// Stops the child with or without a connection; without one its command-log row stays open.
[[nodiscard]] Expected<std::string> stop_remote_inference(AppHandle& app,
                                                          std::optional<db::SharedConnection> connection,
                                                          std::shared_ptr<RemoteInferenceProcess> state,
                                                          std::string nickname);

}  // namespace quorin::inference_controller
