#pragma once
// The model folders of the local model cache: a folder is a model when its `checkpoints` folder
// holds at least one folder named by an integer step. Read-only; nothing is cached.
//
// Below the cache's root (opened as named: it may itself be a link) every path is opened as the
// kernel resolves it there, crossing no mount point; the cache's own links (a snapshot's files
// point at its blobs, a folder may point at another) are followed only when they lead to a place
// below the root, at most platform::kMaxLinksWithin of them for one path, and a folder reached
// through links is walked once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorin::ai_model_service {

struct ScannedModel {
  std::string name;        // the folder's own name, as on disk
  std::string model_path;  // the root's text followed by the folders down to the model folder
  friend bool operator==(const ScannedModel&, const ScannedModel&) = default;
};

// $HOME/.cache/huggingface/lerobot/ai_models, or ./.cache/huggingface/lerobot/ai_models when
// the home folder is unknown. Never fails.
[[nodiscard]] std::filesystem::path ai_model_cache_root();

// Every model folder below root (hidden folders and the inside of model folders are not
// entered), sorted by model_path in byte order. Unreadable parts shrink the list, nothing else.
[[nodiscard]] std::vector<ScannedModel> scan_model_cache(const std::filesystem::path& root);

// The greatest signed 64-bit step among the folders of root/relative/checkpoints, or none.
[[nodiscard]] std::optional<std::int64_t> find_latest_checkpoint(const std::filesystem::path& root,
                                                                 const std::filesystem::path& relative);

// The folder's path below root; the folder's own name when it is not below root or is root.
[[nodiscard]] std::optional<std::string> relative_model_path(const std::filesystem::path& root,
                                                             const std::filesystem::path& folder);

}  // namespace quorin::ai_model_service
