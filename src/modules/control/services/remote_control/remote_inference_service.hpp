#pragma once
// Remote inference: the runtime's inference script runs an AI model of the model cache on this
// computer and drives the robot through the robot host over the network. One child per
// nickname, kept in RemoteInferenceProcess; its output goes to "inference-log" events only.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/handle/app_handle.hpp"
#include "core/models/control_config.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "modules/control/services/remote_control/remote_process.hpp"
#include "services/process/exit_monitor.hpp"

namespace quorin::remote_control {

inline constexpr std::string_view kInferenceScript = "src/lerobot/control/kestrova/kestrova/inference.py";

// "python", the script, --id, --remote_ip, --model_path, --single_task, --fps, then
// --episode_time_s when given, --display_data, --display_ip when given and not empty,
// --display_port when given, and "--display_compressed_images=true" when set.
[[nodiscard]] std::vector<std::string> build_inference_args(const RemoteInferenceConfig& config);

// The project root's logs/inference.log, where failed kills of an inference child are logged.
[[nodiscard]] Expected<std::filesystem::path> inference_log_path();

// The real in its shortest plain decimal form that reads back the same: 30 for 30.0, 12.5.
[[nodiscard]] std::string plain_decimal(double value);

// The body of start_remote_inference: "Inference script started successfully for nickname: "
// and the nickname, or the error text. A child already under the nickname is stopped first.
[[nodiscard]] Expected<std::string> start_remote_inference_process(
    AppHandle& app, const std::shared_ptr<RemoteInferenceProcess>& table, const RemoteInferenceConfig& config,
    const db::SharedConnection& connection);

// "Inference script stop command sent for nickname: " and the nickname; fails with "No
// inference process found for nickname: " and the nickname when none runs under it.
[[nodiscard]] Expected<std::string> stop_remote_inference_process(
    AppHandle& app, const std::optional<db::SharedConnection>& connection, RemoteInferenceProcess& table,
    std::string_view nickname);

}  // namespace quorin::remote_control
