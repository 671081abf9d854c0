#pragma once
// A private folder (0700, a name of six random characters after a prefix) that is removed with
// all it holds when its holder goes, unless the work that filled it moved it away first (an
// unpacking or an installation that did not get as far as its rename). While held it is locked
// (flock on an open descriptor of it), so that a later run tells a folder in use from the
// leftover of a holder that was killed. It is made, and removed, by name in its open parent
// folder: what happens to the parent's path meanwhile never leads the removal elsewhere, and the
// removal descends without following a link or crossing a mount point.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/platform/whole_file.hpp"
#include "core/result.hpp"
#include "services/process/unique_fd.hpp"

namespace quorin::setup {

class StagingFolder {
 public:
  // parent / (prefix + six random characters), made and locked. The error is the system's text.
  [[nodiscard]] static Expected<StagingFolder> create(const std::filesystem::path& parent,
                                                      std::string_view prefix);
  // The same in the open folder `parent` (opened by a guard of its caller's), whose path
  // `parent_path` names it in path().
  [[nodiscard]] static Expected<StagingFolder> create(const platform::OpenFolder& parent,
                                                      const std::filesystem::path& parent_path,
                                                      std::string_view prefix);

  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Its name in its parent folder.
  [[nodiscard]] const std::string& name() const { return name_; }
  // The open folder itself, for work by name inside it.
  [[nodiscard]] int fd() const { return lock_.get(); }
  // The folder is no longer removed with its holder (its lock goes with the holder all the same).
  void keep() { path_.clear(); }

 private:
  StagingFolder(platform::OpenFolder parent, std::string name, std::filesystem::path path,
                process::UniqueFd lock)
      : parent_(std::move(parent)), name_(std::move(name)), path_(std::move(path)), lock_(std::move(lock)) {}
  platform::OpenFolder parent_;
  std::string name_;
  std::filesystem::path path_;
  process::UniqueFd lock_;
};

// Removes every folder directly in parent whose name is prefix and six more characters (the
// form create() makes) that belongs to this user, is a real folder and that no holder locks:
// what a killed run left behind. Folders in use, other names and others' folders stay.
void remove_leftover_folders(const std::filesystem::path& parent, std::string_view prefix);
// The same in the open folder `parent`: each folder is opened and removed by name in it, never
// through a link, and never into a mount point (which stays, with what is below it).
void remove_leftover_folders(const platform::OpenFolder& parent, std::string_view prefix);

}  // namespace quorin::setup
