#include "main/app/write_leftovers.hpp"

#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/beneath.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/whole_file.hpp"
#include "modules/settings/services/password_service.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "setup/services/setup_layout.hpp"

namespace quorin {

namespace {

namespace fs = std::filesystem;

// Sweeps the folders exactly `depth` levels below the open folder (itself for 0), each opened
// below the one above it: a link, a FIFO or a mount point in a folder's place is passed over.
void sweep_below(const platform::OpenFolder& folder, int depth) {
  if (depth == 0) {
    (void)platform::remove_leftover_temp_files_at(folder);
    return;
  }
  std::vector<std::string> names;
  (void)platform::folder_names(folder.fd(), names);
  for (const std::string& name : names) {
    int fd = -1;
    if (platform::open_beneath(folder.fd(), name, O_RDONLY | O_DIRECTORY, 0, fd) != 0) continue;
    sweep_below(platform::OpenFolder(fd), depth - 1);
  }
}

// Sweeps the folders `depth` levels below `folder`, a folder below `root`: opened below the root
// (the root as named), or as named itself when it is not below the root.
void sweep(const std::optional<fs::path>& root, const std::optional<fs::path>& folder, int depth) {
  if (!root || !folder) return;
  const fs::path relative = folder->lexically_relative(*root);
  const bool below = !relative.empty() && *relative.begin() != "..";
  platform::OpenFolder open;
  if (platform::open_folder_below(below ? *root : *folder, below ? relative : fs::path(), false, open) != 0)
    return;
  sweep_below(open, depth);
}

std::optional<fs::path> found(const Expected<fs::path>& path) {
  return path ? std::optional<fs::path>(*path) : std::nullopt;
}

}  // namespace

void remove_write_leftovers() {
  // The data folder itself, its setup and program folders.
  const auto data = platform::app_data_dir();
  sweep(data, data, 0);
  if (auto layout = setup::derive_setup_layout()) {
    sweep(data, layout->setup_dir, 0);
    sweep(data, layout->bin_dir, 0);
  }
  // Each robot's configuration folder and the pairing state's; each robot type's calibration
  // files; each model's download status.
  const auto cache = found(directory::get_lerobot_cache_dir());
  sweep(cache, cache, 1);
  sweep(cache, found(directory::get_calibration_dir()), 1);
  sweep(cache, found(directory::get_ai_models_dir()), 2);
  const fs::path marker = settings::ssh_password_marker_path();
  (void)platform::remove_leftover_temp_files(marker.parent_path(), marker.filename().native());
}

}  // namespace quorin
