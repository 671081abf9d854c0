#pragma once
// Configuration detection: the runtime's detection script, run once and waited for, answers the
// robot's hardware configuration as one JSON value on its standard output. The robot's nickname
// and type only label the run's command-log row; the script gets no arguments.

#include <memory>
#include <string_view>

#include "core/json/json.hpp"
#include "core/models/control_config.hpp"
#include "core/result.hpp"
#include "database/database.hpp"

namespace quorin::configuration {

inline constexpr std::string_view kAutoConfigScript =
    "src/lerobot/scripts/kestrova/configuration/auto_config.py";

// The value the script printed, exactly as parsed. Errors: those of run_recorded_script with the
// start prefix "Failed to detect config: ", "Python script failed: " and the script's standard
// error, or "Failed to parse JSON output: " and the reader's message.
[[nodiscard]] Expected<json::Value> run_detect_config(const ConfigConfig& config,
                                                      const std::shared_ptr<db::Connection>& connection);

}  // namespace quorin::configuration
