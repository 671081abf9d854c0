#pragma once
// Downloads one hub repository into the model cache by running the download script with the
// runtime's interpreter, relaying each of its lines as an `ai-model-download-progress` event.

#include <optional>
#include <string>
#include <string_view>

#include "core/handle/app_handle.hpp"
#include "core/handle/events.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"

namespace quorin::ai_model_service {

using DownloadProgress = events::PayloadOf<events::kAiModelDownloadProgress>;
inline constexpr std::string_view kDownloadCompleted = "Model download completed";

// The event payload for one script line, or none for a line that yields no event (not JSON,
// no "event", another event). now_ms is the payload's updatedAtEpochMs.
[[nodiscard]] std::optional<DownloadProgress> map_download_line(std::string_view repo_id,
                                                                std::string_view line, std::int64_t now_ms);

// Checks the id and the name, creates the model folder (cache/ai_models/<last segment of the
// id>[/<model name>]) and runs the script to its end, blocking the calling thread. Events: the
// start, one per mapped line, and the completed or error event once the script has ended.
// "Model download completed", or the error text: "Invalid repo_id", "Unable to derive model
// name from repo_id", "Invalid model_name", the directory services' texts, "Failed to create
// model directory: ...", "Failed to launch model download process: ...", or the script's
// trimmed standard error ("Unknown model download error" when it printed none).
[[nodiscard]] Expected<std::string> download_model_from_hub(AppHandle& app, std::string_view repo_id,
                                                            const std::optional<std::string>& model_name);

}  // namespace quorin::ai_model_service
