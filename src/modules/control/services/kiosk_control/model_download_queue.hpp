#pragma once
// The kiosk's queue of model downloads requested by paired desktops: the request is checked,
// recorded as "queued" in the model folder's download_request.json, and a worker thread runs
// the download script with the runtime's interpreter, recording "downloading" and then
// "downloaded" or "failed". One download per repository id and model name, and per model
// folder, at a time; at most kMaxModelDownloads at once; a download that stalls is ended.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/kiosk_records.hpp"
#include "core/result.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "services/process/child.hpp"

namespace quorin::kiosk {

inline constexpr std::size_t kMaxModelDownloads = 4;

// The Python program run as: python -c SCRIPT REPO_ID FOLDER.
extern const std::string_view kKioskModelDownloadScript;

// The answer to a robot-service request with action "download_model".
[[nodiscard]] KioskServiceResponse handle_download_model_request(
    const std::shared_ptr<KioskPairingState>& state, const KioskServiceRequest& request);

// "Invalid repo_id" / "Invalid model_name" unless the texts keep to their character rules.
[[nodiscard]] Status validate_download_names(std::string_view repo_id, std::string_view model_name);

// Validates both names, creates the model folder and writes the "queued" record.
[[nodiscard]] Status queue_model_download_request(std::string_view repo_id, std::string_view model_name);

// Rewrites download_request.json with the status (and the error, when given).
[[nodiscard]] Status update_download_request_status(std::string_view repo_id, std::string_view model_name,
                                                    std::string_view status,
                                                    std::optional<std::string_view> error);

inline constexpr std::uint64_t kDownloadLeastProgress = 64 * 1024;

// Runs the download child and waits for it: success, or its error output (else its standard
// output, else "Unknown model download error"). A child that writes and stores in the model
// folder less than kDownloadLeastProgress bytes within stall_limit is ended: "Model download
// stalled: no progress for …".
[[nodiscard]] Status run_model_download(std::string_view repo_id, std::string_view model_name,
                                        std::chrono::milliseconds stall_limit);

// What an ended download child's run comes to. The stall is its cause only when the watch's kill
// ended it: a child that ended by itself as the watch decided keeps its own outcome.
[[nodiscard]] Status download_outcome(bool watch_stalled, const process::ExitStatus& status,
                                      std::string_view out_text, std::string_view error_text,
                                      std::chrono::milliseconds stall_limit);

}  // namespace quorin::kiosk
