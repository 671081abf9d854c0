#include "setup/services/staging_folder.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/platform/os_error.hpp"

namespace quorin::setup {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRandomPart = 6;  // mkdtemp's "XXXXXX"

// An open descriptor of the folder, locked for as long as it stays open; none when the folder
// cannot be opened or another holder has it locked.
process::UniqueFd lock_folder(const fs::path& folder) {
  process::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fd;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.reset();
  return fd;
}

}  // namespace

Expected<StagingFolder> StagingFolder::create(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + std::string(kRandomPart, 'X'))).string();
  if (::mkdtemp(pattern.data()) == nullptr) return err(platform::os_error(errno));
  process::UniqueFd lock = lock_folder(pattern);
  if (!lock) {
    const int e = errno;
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
    return err(platform::os_error(e));
  }
  return StagingFolder(fs::path(pattern), std::move(lock));
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
  other.path_.clear();
}

StagingFolder::~StagingFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void remove_leftover_folders(const fs::path& parent, std::string_view prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kRandomPart || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
      continue;
    }
    // Held while it is removed, so that nobody takes it for a folder in use meanwhile.
    const process::UniqueFd held = lock_folder(it->path());
    if (!held) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace quorin::setup
