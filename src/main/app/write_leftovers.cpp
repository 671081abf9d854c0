#include "main/app/write_leftovers.hpp"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/platform/platform.hpp"
#include "core/platform/whole_file.hpp"
#include "modules/settings/services/password_service.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "setup/services/setup_layout.hpp"

namespace quorin {

namespace {

namespace fs = std::filesystem;

// The folders exactly `depth` levels below root (root itself for 0); links are not followed.
std::vector<fs::path> folders_below(const fs::path& root, int depth) {
  std::vector<fs::path> level{root};
  for (int step = 0; step < depth; ++step) {
    std::vector<fs::path> next;
    for (const fs::path& folder : level) {
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_directory(kind) && !it->is_symlink(kind)) next.push_back(it->path());
      }
    }
    level = std::move(next);
  }
  return level;
}

}  // namespace

void remove_write_leftovers() {
  std::vector<fs::path> folders;
  const auto add_below = [&folders](const Expected<fs::path>& root, int depth) {
    if (!root) return;
    for (auto& folder : folders_below(*root, depth)) folders.push_back(std::move(folder));
  };
  if (auto data = platform::app_data_dir()) folders.push_back(*data);
  if (auto layout = setup::derive_setup_layout()) {
    folders.push_back(layout->setup_dir);
    folders.push_back(layout->bin_dir);
  }
  // Each robot's configuration folder and the pairing state's; each robot type's calibration
  // files; each model's download status.
  add_below(directory::get_lerobot_cache_dir(), 1);
  add_below(directory::get_calibration_dir(), 1);
  add_below(directory::get_ai_models_dir(), 2);
  for (const fs::path& folder : folders) (void)platform::remove_leftover_temp_files(folder);
  const fs::path marker = settings::ssh_password_marker_path();
  (void)platform::remove_leftover_temp_files(marker.parent_path(), marker.filename().native());
}

}  // namespace quorin
