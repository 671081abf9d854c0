#include "core/platform/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/os_error.hpp"

namespace quorin::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kAlwaysFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | kAlwaysFlags;

// The flags added to the caller's; a path-only open takes no others.
int with_always(int flags) {
  return (flags & O_PATH) != 0 ? flags | O_NOFOLLOW | O_CLOEXEC : flags | kAlwaysFlags;
}

// Whether openat2 is tried: cleared once the kernel has answered that it has no openat2, and from
// the start when QUORIN_BENEATH_BY_STEPS is "1" (read once, when the program starts), so that the
// per-name steps that such a kernel takes can be run on any kernel, by every caller alike.
bool openat2_wanted() {
  const char* by_steps = std::getenv("QUORIN_BENEATH_BY_STEPS");
  return by_steps == nullptr || std::string_view(by_steps) != "1";
}
std::atomic<bool> g_have_openat2{openat2_wanted()};

// The names of a relative path, or EINVAL for an absolute one or one that climbs with "..".
int names_of(const fs::path& relative, std::vector<std::string>& names) {
  if (relative.is_absolute()) return EINVAL;
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return EINVAL;
    names.push_back(name);
  }
  return 0;
}

bool is_link_at(int dir, const std::string& name) {
  struct stat info {};
  return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// openat2 from `root`: 0 and fd, else the refusal or errno; ENOSYS when the kernel lacks it.
int open_by_kernel(int root, const std::string& path, int flags, mode_t mode, int& fd) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long opened = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (opened >= 0) {
      fd = static_cast<int>(opened);
      return 0;
    }
    // EAGAIN: a rename somewhere on the system raced the lookup; the kernel asks for a retry.
    if ((errno == EAGAIN || errno == EINTR) && attempt < 64) continue;
    if (errno == EXDEV) return kCrossesMount;
    return errno;
  }
}

// What was opened at the path's end, when the caller asked for no folder: a regular file, else
// the descriptor is closed and the refusal answered.
int check_kind(int flags, int& fd) {
  if ((flags & O_DIRECTORY) != 0) return 0;
  struct stat info {};
  int error = ::fstat(fd, &info) != 0  ? errno
              : S_ISLNK(info.st_mode)  ? ELOOP
              : S_ISDIR(info.st_mode)  ? EISDIR
              : !S_ISREG(info.st_mode) ? kNotRegularFile
                                       : 0;
  if (error != 0) ::close(std::exchange(fd, -1));
  return error;
}

// For an ENOTDIR on the way: ELOOP when the name in a folder's place is a link, kNotRegularFile
// when it is a FIFO, a socket or a device; ENOTDIR for a plain file there.
int what_is_in_the_way(int root, const fs::path& relative) {
  const fs::path part = refused_part(root, relative, ENOTDIR);
  struct stat info {};
  if (::fstatat(root, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return ENOTDIR;
  if (S_ISLNK(info.st_mode)) return ELOOP;
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return kNotRegularFile;
  return ENOTDIR;
}

}  // namespace

int mount_of(int fd, std::uint64_t& mount) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) == 0 &&
      (info.stx_mask & STATX_MNT_ID) != 0) {
    mount = info.stx_mnt_id;
    return 0;
  }
  struct stat plain {};
  if (::fstat(fd, &plain) != 0) return errno;
  mount = (std::uint64_t{1} << 63) | static_cast<std::uint64_t>(plain.st_dev);
  return 0;
}

int open_beneath_by_steps(int root, const fs::path& relative, int flags, mode_t mode, int& fd) {
  std::vector<std::string> names;
  if (const int e = names_of(relative, names); e != 0) return e;
  std::uint64_t root_mount = 0;
  if (const int e = mount_of(root, root_mount); e != 0) return e;
  if (names.empty()) names.emplace_back(".");
  OpenFolder at;
  int current = root;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    const int step_flags = last ? with_always(flags) : kFolderFlags;
    const int opened = ::openat(current, names[i].c_str(), step_flags, mode);
    if (opened < 0) {
      const int e = errno;
      if ((e == ENOTDIR || e == ELOOP) && is_link_at(current, names[i])) return ELOOP;
      if (e == ENOTDIR) return what_is_in_the_way(current, names[i]);
      // A FIFO without a reader, a socket or a device answers ENXIO to a write open.
      return e == ENXIO ? kNotRegularFile : e;
    }
    OpenFolder step(opened);
    std::uint64_t step_mount = 0;
    if (const int e = mount_of(opened, step_mount); e != 0) return e;
    if (step_mount != root_mount) return kCrossesMount;
    if (last) {
      fd = step.release();
      return check_kind(flags, fd);
    }
    at = std::move(step);
    current = at.fd();
  }
  return EINVAL;
}

bool opens_by_kernel() { return g_have_openat2.load(std::memory_order_relaxed); }

int open_beneath(int root, const fs::path& relative, int flags, mode_t mode, int& fd) {
  std::vector<std::string> names;
  if (const int e = names_of(relative, names); e != 0) return e;
  if (opens_by_kernel()) {
    std::string path;
    for (const auto& name : names) path.append(path.empty() ? "" : "/").append(name);
    const int e = open_by_kernel(root, path.empty() ? "." : path, with_always(flags), mode, fd);
    if (e == 0) return check_kind(flags, fd);
    if (e == ENXIO) return kNotRegularFile;
    if (e == ENOTDIR) return what_is_in_the_way(root, relative);
    if (e != ENOSYS) return e;
    g_have_openat2.store(false, std::memory_order_relaxed);
  }
  return open_beneath_by_steps(root, relative, flags, mode, fd);
}

int open_program_beneath(int root, const fs::path& relative, bool may_link, int& fd) {
  OpenFolder folder;
  if (const int e = open_folder_beneath(root, relative.parent_path(), false, folder); e != 0) return e;
  const std::string name = relative.filename().native();
  const int e = open_beneath(folder.fd(), name, O_PATH, 0, fd);
  if (e != ELOOP || !may_link) return e;
  // The last name itself is the link (its folder was opened by the guard): what it leads to runs.
  const int opened = ::openat(folder.fd(), name.c_str(), O_PATH | O_CLOEXEC);
  if (opened < 0) return errno == ENXIO ? kNotRegularFile : errno;
  struct stat info {};
  if (::fstat(opened, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(opened);
    return kNotRegularFile;
  }
  fd = opened;
  return 0;
}

fs::path refused_part(int root, const fs::path& relative, int error) {
  std::vector<std::string> names;
  if (names_of(relative, names) != 0) return relative;
  std::uint64_t root_mount = 0;
  if (mount_of(root, root_mount) != 0) return relative;
  fs::path prefix;
  OpenFolder at;
  int current = root;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    prefix /= names[i];
    struct stat info {};
    if (::fstatat(current, names[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return relative;
    if (S_ISLNK(info.st_mode)) return prefix;
    const int probe = ::openat(current, names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (probe < 0) return relative;
    OpenFolder probed(probe);
    std::uint64_t mount = 0;
    if (mount_of(probe, mount) == 0 && mount != root_mount) return prefix;
    if (!S_ISDIR(info.st_mode)) {
      if (!last || error == kNotRegularFile || error == ENOTDIR) return prefix;
      return relative;
    }
    if (last) return relative;
    const int next = ::openat(current, names[i].c_str(), kFolderFlags);
    if (next < 0) return prefix;
    at = OpenFolder(next);
    current = at.fd();
  }
  return relative;
}

bool is_refusal(int error) {
  return error == ELOOP || error == kCrossesMount || error == kNotRegularFile || error == kNotOwnFile ||
         error == kLeavesRoot;
}

std::string refusal_text(const fs::path& shown_root, int root, const fs::path& relative, int error) {
  if (!is_refusal(error)) return {};
  const fs::path part = refused_part(root, relative, error);
  std::string reason = file_error_text(error);
  if (part == relative.lexically_normal()) return reason;
  // "its folder P is a symbolic link, ...": the reason without its "it".
  if (error == kNotRegularFile)
    return "its folder " + (shown_root / part).native() + " is not a folder (a FIFO, a socket or a device)";
  return "its folder " + (shown_root / part).native() + reason.substr(2);
}

int entry_kind_at(int dir, const std::string& name, bool folder) {
  int fd = -1;
  const int e = open_beneath(dir, name, O_PATH | (folder ? O_DIRECTORY : 0), 0, fd);
  if (e != 0) return e == EISDIR ? kNotRegularFile : e;
  const OpenFolder probed(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  if (S_ISLNK(info.st_mode)) return ELOOP;
  if (folder) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  return S_ISREG(info.st_mode) ? 0 : kNotRegularFile;
}

std::string below_error_text(const fs::path& root, const fs::path& relative, int error) {
  if (!is_refusal(error)) return os_error(error);
  const OpenFolder at(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return (root / relative).native() + " is refused: " + refusal_text(root, at.fd(), relative, error);
}

int open_folder_beneath(int root, const fs::path& relative, bool create, OpenFolder& folder) {
  int fd = -1;
  int e = open_beneath(root, relative, O_RDONLY | O_DIRECTORY, 0, fd);
  if (e == 0) {
    folder = OpenFolder(fd);
    return 0;
  }
  if (e != ENOENT || !create) return e;
  std::vector<std::string> names;
  if (const int bad = names_of(relative, names); bad != 0) return bad;
  OpenFolder at;
  int current = root;
  for (const auto& name : names) {
    e = open_beneath(current, name, O_RDONLY | O_DIRECTORY, 0, fd);
    if (e == ENOENT) {
      if (::mkdirat(current, name.c_str(), 0755) != 0 && errno != EEXIST) return errno;
      e = open_beneath(current, name, O_RDONLY | O_DIRECTORY, 0, fd);
    }
    if (e != 0) return e;
    at = OpenFolder(fd);
    current = at.fd();
  }
  if (names.empty()) return open_folder_beneath(root, relative, false, folder);
  folder = std::move(at);
  return 0;
}

namespace {

int remove_contents(int dir, int depth);

int remove_in(int dir, const std::string& name, int depth) {
  struct stat info {};
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(info.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
  // A folder nested deeper than any path can name is not followed further.
  if (depth > 4096) return ELOOP;
  int fd = -1;
  if (const int e = open_beneath(dir, name, O_RDONLY | O_DIRECTORY, 0, fd); e != 0) return e;
  const OpenFolder sub(fd);
  if (const int e = remove_contents(sub.fd(), depth + 1); e != 0) return e;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

int remove_contents(int dir, int depth) {
  std::vector<std::string> names;
  if (const int e = folder_names(dir, names); e != 0) return e;
  for (const auto& name : names) {
    if (const int e = remove_in(dir, name, depth); e != 0) return e;
  }
  return 0;
}

}  // namespace

int folder_names(int dir, std::vector<std::string>& names) {
  names.clear();
  // A descriptor of its own, as the listing closes the one it reads.
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return errno;
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    const int e = errno;
    ::close(listed);
    return e;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int listing = errno;
  ::closedir(stream);
  return listing;
}

int remove_entry_at(const OpenFolder& folder, const std::string& name) {
  return remove_in(folder.fd(), name, 0);
}

int resolve_within(int root, const fs::path& root_path, const fs::path& relative, fs::path& resolved) {
  if (relative.is_absolute()) return EINVAL;
  std::vector<std::string> done;
  std::vector<std::string> pending;  // the names still to walk, the next one last
  auto push_front = [&pending](const fs::path& path) {
    std::vector<std::string> names;
    for (const auto& part : path) names.push_back(part.native());
    pending.insert(pending.end(), names.rbegin(), names.rend());
  };
  push_front(relative);
  const fs::path root_normal = root_path.lexically_normal();
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == "." || name == "/") continue;
    if (name == "..") {
      if (done.empty()) return kLeavesRoot;
      done.pop_back();
      continue;
    }
    fs::path here;
    for (const auto& part : done) here /= part;
    here /= name;
    struct stat info {};
    if (::fstatat(root, here.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISLNK(info.st_mode)) {
      done.push_back(name);
      continue;
    }
    if (++links > kMaxLinksWithin) return ELOOP;
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    const ssize_t length = ::readlinkat(root, here.c_str(), target.data(), target.size());
    if (length < 0) return errno;
    if (static_cast<std::size_t>(length) >= target.size()) return ENAMETOOLONG;
    target.resize(static_cast<std::size_t>(length));
    const fs::path to(target);
    if (to.is_absolute()) {
      // Absolute targets count only below the root as named.
      const fs::path rest = to.lexically_normal().lexically_relative(root_normal);
      if (rest.empty() || *rest.begin() == "..") return kLeavesRoot;
      done.clear();
      push_front(rest);
    } else {
      push_front(to);
    }
  }
  resolved.clear();
  for (const auto& part : done) resolved /= part;
  return 0;
}

}  // namespace quorin::platform
