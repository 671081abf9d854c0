#pragma once
// The Python program that downloads one hub repository with the runtime's own hub client,
// run as: python -u -c SCRIPT REPO_ID FOLDER. It prints JSON lines on standard output: a
// "metadata_error" line when the repository cannot be listed, a "progress" start line, then a
// heartbeat about every second and one after the download, each with byte counts measured
// from the files in FOLDER and the hub client's partial files below FOLDER/.cache/huggingface/download.

#include <string_view>

namespace quorin::ai_model_service {

extern const std::string_view kModelDownloadScript;

}  // namespace quorin::ai_model_service
