#include "core/platform/whole_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/platform/beneath.hpp"
#include "core/platform/fd_write.hpp"
#include "core/platform/os_error.hpp"

namespace quorin::platform {

namespace {

std::atomic<unsigned> g_temp_counter{0};

constexpr std::string_view kTempSuffix = ".tmp";

// Removes (unless kept) and closes the temporary file on every early return; removed before it
// is closed, so that its lock covers the removal. The file lives in the open folder `dir`
// (borrowed), under `name`; `path` is the same file as a path, for a maker that writes it.
class TempFile {
 public:
  TempFile(int dir, std::string name, std::string path, int fd)
      : dir_(dir), name_(std::move(name)), path_(std::move(path)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!kept_) ::unlinkat(dir_, name_.c_str(), 0);
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  // Closes the descriptor; the errno of a failed close, else 0.
  [[nodiscard]] int close() {
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 || errno == EINTR ? 0 : errno;
  }
  void keep() { kept_ = true; }

 private:
  int dir_;
  std::string name_;
  std::string path_;
  int fd_;
  bool kept_ = false;
};

int lock_file(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Whether the open file `fd` is still the one that `name` names in the folder `dir`.
bool still_named(int fd, int dir, const std::string& name) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The target's file name of a temporary file name ".NAME.PID.N.tmp", empty for any other name.
std::string_view temp_target(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kTempSuffix)) return {};
  name.remove_prefix(1);
  name.remove_suffix(kTempSuffix.size());
  for (int field = 0; field < 2; ++field) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || !all_digits(name.substr(dot + 1))) return {};
    name = name.substr(0, dot);
  }
  return name;
}

int sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The folder of a file named by its path, as named (a link there is followed, as the path is).
int open_parent(const std::filesystem::path& file, OpenFolder& folder) {
  const std::filesystem::path parent = file.parent_path();
  const int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  folder = OpenFolder(fd);
  return 0;
}

}  // namespace

namespace {

// Reads what is left of the open file into `bytes` and closes it; at most max_bytes (EFBIG for
// more, also for a file that grew while it was read).
int read_and_close(int fd, std::string& bytes, std::size_t max_bytes) {
  std::string content;
  char buffer[16384];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > max_bytes) {
      error = EFBIG;
      break;
    }
  }
  ::close(fd);
  if (error == 0) bytes = std::move(content);
  return error;
}

}  // namespace

int read_file_contents(const std::filesystem::path& file, std::string& bytes) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  return read_and_close(fd, bytes, static_cast<std::size_t>(-1));
}

namespace {

// Checks the open file `fd` as a stored file of the program and reads it whole; closes it.
int read_opened_own_file(int fd, std::string& bytes, std::size_t max_bytes) {
  if (fd < 0) return errno;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  int refused = 0;
  if (!S_ISREG(info.st_mode)) {
    refused = kNotRegularFile;
  } else if (info.st_uid != ::geteuid()) {
    refused = kNotOwnFile;
  } else if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    refused = EFBIG;
  }
  if (refused != 0) {
    ::close(fd);
    return refused;
  }
  return read_and_close(fd, bytes, max_bytes);
}

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
constexpr int kOwnFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

int read_own_file_at(const OpenFolder& folder, const std::string& name, std::string& bytes,
                     std::size_t max_bytes) {
  int fd = -1;
  if (const int e = open_beneath(folder.fd(), name, kOwnFileFlags, 0, fd); e != 0) {
    return e == EISDIR ? kNotRegularFile : e;
  }
  return read_opened_own_file(fd, bytes, max_bytes);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

int open_folder_below(const std::filesystem::path& root, const std::filesystem::path& relative, bool create,
                      OpenFolder& folder) {
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return ec.value();
  }
  const OpenFolder at(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.fd() < 0) return errno;
  return open_folder_beneath(at.fd(), relative, create, folder);
}

std::string file_error_text(int error) {
  if (error == ELOOP) return "it is a symbolic link, which is not followed";
  if (error == kNotRegularFile) return "it is not a regular file (a FIFO, a folder, a socket or a device)";
  if (error == kNotOwnFile) return "it belongs to another user";
  if (error == kCrossesMount) return "it is a mount point, which is not crossed";
  if (error == kLeavesRoot) return "it is a symbolic link that leads out of its folder";
  return os_error(error);
}

namespace {

// A temporary file of our own beside the file `name` in the open folder (a rename never crosses
// file systems), hidden, and made unique by the process id and a counter; O_EXCL refuses one that
// is already there. The file is locked from its creation until it goes; one that a remover took
// away between the two is given up for a new name. `shown` is the folder's path, for a maker
// that writes the file by its path. 0, else the errno of the step that failed.
int open_temp_beside(const OpenFolder& folder, const std::string& name, const std::filesystem::path& shown,
                     mode_t mode, std::optional<TempFile>& written) {
  for (int attempt = 0; !written; ++attempt) {
    std::string temp = "." + name + "." + std::to_string(::getpid()) + "." +
                       std::to_string(g_temp_counter.fetch_add(1)) + std::string(kTempSuffix);
    const int fd = ::openat(folder.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) return errno;
    if (fd < 0) continue;
    std::string path = (shown / temp).native();
    if (const int e = lock_file(fd, LOCK_EX); e != 0) {
      written.emplace(folder.fd(), std::move(temp), std::move(path), fd);
      return e;
    }
    if (!still_named(fd, folder.fd(), temp)) {
      ::close(fd);
      if (attempt > 100) return EAGAIN;
      continue;
    }
    written.emplace(folder.fd(), std::move(temp), std::move(path), fd);
  }
  return 0;
}

// Gives the written file the name `file` unless a file has it already. 0 when it took the name,
// EEXIST when another file has it, else the errno of the step that failed.
int link_without_replacing(int dir, const std::string& temp, const std::string& name) {
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a hard link is made only under a free name.
  return ::linkat(dir, temp.c_str(), dir, name.c_str(), 0) == 0 ? 0 : errno;
}

}  // namespace

int replace_file_contents(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                          ExistingMode existing_mode) {
  OpenFolder folder;
  if (const int e = open_parent(file, folder); e != 0) return e;
  return replace_file_contents_at(folder, file.filename().native(), bytes, mode, existing_mode);
}

int replace_file_contents_at(const OpenFolder& folder, const std::string& name, std::string_view bytes,
                             mode_t mode, ExistingMode existing_mode) {
  return replace_file_contents_at(folder, name, bytes, mode, existing_mode, {});
}

int replace_file_contents_at(const OpenFolder& folder, const std::string& name, std::string_view bytes,
                             mode_t mode, ExistingMode existing_mode,
                             const std::function<bool()>& before_rename) {
  // The name itself, not what a link there points to: only a regular file's mode is kept.
  struct stat existing {};
  const bool keep = existing_mode == ExistingMode::Keep &&
                    ::fstatat(folder.fd(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(existing.st_mode);
  std::optional<TempFile> written;
  if (const int e = open_temp_beside(folder, name, {}, keep ? 0600 : mode, written); e != 0) return e;
  if (keep && ::fchmod(written->fd(), existing.st_mode & 07777) != 0) return errno;
  // A given mode is the file's whole mode, whatever the umask and the file before it.
  if (existing_mode == ExistingMode::Replace && ::fchmod(written->fd(), mode & 07777) != 0) return errno;
  if (int e = write_all(written->fd(), bytes); e != 0) return e;
  if (int e = sync_file(written->fd()); e != 0) return e;
  if (before_rename && !before_rename()) return ECANCELED;
  if (::renameat(folder.fd(), written->name().c_str(), folder.fd(), name.c_str()) != 0) return errno;
  written->keep();
  // The content is on the disk already; closing only gives up the lock.
  (void)written->close();
  // The folder's entry for the renamed file reaches the disk only when the folder is synced.
  (void)::fsync(folder.fd());
  return 0;
}

int create_file_whole(const std::filesystem::path& file, const std::function<bool(const std::string&)>& make,
                      mode_t mode) {
  OpenFolder folder;
  if (const int e = open_parent(file, folder); e != 0) return e;
  const std::string name = file.filename().native();
  std::optional<TempFile> written;
  if (const int e = open_temp_beside(folder, name, file.parent_path(), mode, written); e != 0) return e;
  if (!make(written->path())) return ECANCELED;
  // What `make` wrote, through descriptors of its own, reaches the disk through this one too.
  if (int e = sync_file(written->fd()); e != 0) return e;
  const int linked = link_without_replacing(folder.fd(), written->name(), name);
  if (linked == EEXIST) return 0;
  if (linked != 0) return linked;
  (void)::fsync(folder.fd());
  // The temporary name goes as the file is left (already gone when the file was renamed).
  return 0;
}

std::size_t remove_leftover_temp_files_at(const OpenFolder& folder, std::string_view target) {
  std::vector<std::string> names;
  // A folder that cannot be listed whole is swept as far as it was read.
  (void)folder_names(folder.fd(), names);
  std::size_t removed = 0;
  for (const std::string& name : names) {
    const std::string_view of = temp_target(name);
    if (of.empty() || (!target.empty() && of != target)) continue;
    int fd = -1;
    // Only a regular file of the folder's own: a link, a FIFO or a mount point is left.
    if (open_beneath(folder.fd(), name, O_RDONLY, 0, fd) != 0) continue;
    // A writer that still runs holds the lock; one that was killed holds nothing.
    if (lock_file(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, folder.fd(), name) &&
        ::unlinkat(folder.fd(), name.c_str(), 0) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

std::size_t remove_leftover_temp_files(const std::filesystem::path& folder, std::string_view target) {
  // The folder as named, as the file whose leftovers these are is named.
  const OpenFolder open(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (open.fd() < 0) return 0;
  return remove_leftover_temp_files_at(open, target);
}

int write_private_temp_file(std::string_view stem, std::string_view suffix, std::string_view bytes,
                            std::filesystem::path& created) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) return ec.value();
  std::string name = (folder / (std::string(stem) + "-XXXXXX" + std::string(suffix))).native();
  // mkstemps creates the file with O_EXCL and mode 0600.
  const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return errno;
  TempFile file(AT_FDCWD, name, name, fd);
  if (int e = write_all(file.fd(), bytes); e != 0) return e;
  if (int e = file.close(); e != 0) return e;
  file.keep();
  created = name;
  return 0;
}

int write_memory_file(std::string_view name, std::string_view bytes, int& fd) {
  const int created = ::memfd_create(std::string(name).c_str(), MFD_CLOEXEC);
  if (created < 0) return errno;
  // Owner-only, as the other files of a secret are (others cannot reach it by /proc either).
  if (::fchmod(created, 0600) != 0 && errno != EPERM) {
    const int e = errno;
    ::close(created);
    return e;
  }
  if (const int e = write_all(created, bytes); e != 0) {
    ::close(created);
    return e;
  }
  fd = created;
  return 0;
}

int sync_file_system(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const OpenFolder open(fd);
  while (::syncfs(open.fd()) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const OpenFolder open(fd);
  return sync_file(open.fd());
}

int remove_file_durably(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return errno;
  const std::filesystem::path parent = file.parent_path();
  const int synced = sync_folder(parent.empty() ? std::filesystem::path(".") : parent);
  return synced == ENOENT ? 0 : synced;
}

}  // namespace quorin::platform
