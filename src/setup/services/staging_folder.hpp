#pragma once
// A private folder (mkdtemp's, 0700) that is removed with all it holds when its holder goes,
// unless the work that filled it moved it away first (an unpacking or an installation that did
// not get as far as its rename). While held it is locked (flock on an open descriptor of it), so
// that a later run tells a folder in use from the leftover of a holder that was killed.

#include <filesystem>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "services/process/unique_fd.hpp"

namespace quorin::setup {

class StagingFolder {
 public:
  // parent / (prefix + six random characters), made and locked. The error is the system's text.
  [[nodiscard]] static Expected<StagingFolder> create(const std::filesystem::path& parent,
                                                      std::string_view prefix);

  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The folder is no longer removed with its holder (its lock goes with the holder all the same).
  void keep() { path_.clear(); }

 private:
  StagingFolder(std::filesystem::path path, process::UniqueFd lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  process::UniqueFd lock_;
};

// Removes every folder directly in parent whose name is prefix and six more characters (the
// form create() makes) that belongs to this user, is a real folder and that no holder locks:
// what a killed run left behind. Folders in use, other names and others' folders stay.
void remove_leftover_folders(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace quorin::setup
