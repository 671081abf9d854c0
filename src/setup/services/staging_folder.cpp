/*
 * Makes uniquely named folders inside an open parent folder, and clears away those whose holder is
 * gone. The lock ties the two halves together: create() takes it right after making the folder and
 * keeps it in the object, and remove_leftover_folders() removes only folders whose lock it can
 * take itself. The destructor works through the parent descriptor and the name, while path_ serves
 * callers and, when empty, tells it to remove nothing.
 */
#include "setup/services/staging_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/beneath.hpp"
#include "core/platform/os_error.hpp"

namespace quorin::setup {

namespace fs = std::filesystem;

namespace {

// Shared by create() and the leftover scan: with another length, folders left under the old one
// would no longer be matched.
constexpr std::size_t kRandomPart = 6;  // as mkdtemp's "XXXXXX"
constexpr int kNameTries = 100;

// Six random letters and digits, or none when the system gives no random bytes.
std::optional<std::string> random_part() {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, kRandomPart> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return std::nullopt;
  std::string out;
  // Byte 64 gives 64 % 62 = 2, so 'C'. As 256 is not a multiple of 62, A to H come up slightly
  // more often; uniqueness rests on mkdirat, not on this.
  for (const unsigned char b : bytes) out += kLetters[b % kLetters.size()];
  return out;
}

// The folder `name` of the open folder `parent`, opened (by the guard: never a link, nor a mount
// point) and locked for as long as it stays open; none when it cannot be opened or another
// holder has it locked.
process::UniqueFd lock_folder(int parent, const std::string& name) {
  int fd = -1;
  if (const int e = platform::open_beneath(parent, name, O_RDONLY | O_DIRECTORY, 0, fd); e != 0) {
    // Refusal codes are the guard's own, so they become an errno value that create() can turn into
    // text.
    errno = platform::is_refusal(e) ? ELOOP : e;
    return process::UniqueFd();
  }
  process::UniqueFd held(fd);
  if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) held.reset();
  return held;
}

}  // namespace

Expected<StagingFolder> StagingFolder::create(const fs::path& parent, std::string_view prefix) {
  const platform::OpenFolder at(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.fd() < 0) return err(platform::os_error(errno));
  return create(at, parent, prefix);
}

Expected<StagingFolder> StagingFolder::create(const platform::OpenFolder& parent, const fs::path& parent_path,
                                              std::string_view prefix) {
  // A duplicate descriptor lets the result outlive the caller's handle on the parent.
  platform::OpenFolder kept(::fcntl(parent.fd(), F_DUPFD_CLOEXEC, 0));
  if (kept.fd() < 0) return err(platform::os_error(errno));
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    const auto part = random_part();
    if (!part) return err(platform::os_error(errno));
    std::string name = std::string(prefix) + *part;
    if (::mkdirat(kept.fd(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return err(platform::os_error(errno));
    }
    process::UniqueFd lock = lock_folder(kept.fd(), name);
    if (!lock) {
      // Saved first, since the removal may overwrite errno.
      const int e = errno;
      (void)platform::remove_entry_at(kept, name);
      return err(platform::os_error(e));
    }
    // Built before the return statement moves name away.
    fs::path path = parent_path / name;
    return StagingFolder(std::move(kept), std::move(name), std::move(path), std::move(lock));
  }
  return err(platform::os_error(EEXIST));
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : parent_(std::move(other.parent_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      lock_(std::move(other.lock_)) {
  // A moved-from path has no guaranteed value; clearing it stops the old object from removing the
  // new one's folder.
  other.path_.clear();
}

StagingFolder::~StagingFolder() {
  // The members are still alive here, so the lock is held until the removal is over.
  if (path_.empty() || parent_.fd() < 0) return;
  (void)platform::remove_entry_at(parent_, name_);
}

void remove_leftover_folders(const fs::path& parent, std::string_view prefix) {
  const platform::OpenFolder at(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.fd() < 0) return;
  remove_leftover_folders(at, prefix);
}

void remove_leftover_folders(const platform::OpenFolder& parent, std::string_view prefix) {
  std::vector<std::string> names;
  (void)platform::folder_names(parent.fd(), names);
  for (const std::string& name : names) {
    if (name.size() != prefix.size() + kRandomPart || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat info {};
    if (::fstatat(parent.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    // Held while it is removed, so that nobody takes it for a folder in use meanwhile.
    const process::UniqueFd held = lock_folder(parent.fd(), name);
    // flock also conflicts between separate opens in one process, so this run's own staging
    // folders are skipped too.
    if (!held) continue;
    (void)platform::remove_entry_at(parent, name);
  }
}

}  // namespace quorin::setup
