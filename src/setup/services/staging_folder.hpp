#pragma once
// A folder that is removed with all it holds when its holder goes, unless the work that filled it
// moved it away first (an unpacking or an installation that did not get as far as its rename).

#include <filesystem>
#include <system_error>
#include <utility>

namespace quorin::setup {

class StagingFolder {
 public:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorin::setup
