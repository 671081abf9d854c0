#pragma once
// The download of a model from the hub into the cache, and the model table brought in line.

#include <optional>
#include <string>

#include "core/handle/app_handle.hpp"
#include "core/result.hpp"

namespace quorin::ai_model_controller {

// Trims the id ("repo_id is required" when blank), runs the download on the blocking pool and
// waits for it ("Download task failed: ..." when that job ends abnormally), then brings the
// model table in line with the cache. The download's files stay when the table update fails.
[[nodiscard]] Expected<std::string> download_ai_model_from_huggingface(AppHandle& app, std::string repo_id,
                                                                       std::optional<std::string> model_name);

}  // namespace quorin::ai_model_controller
