#include "core/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/platform/whole_file.hpp"

namespace quorin::platform {

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  // Closing the only descriptor of the open file gives the lock up.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::filesystem::path FileLock::lock_file_of(const std::filesystem::path& file) {
  return file.parent_path() / ("." + file.filename().native() + ".lock");
}

int FileLock::lock(const std::filesystem::path& file) {
  release();
  std::error_code ec;
  if (!file.parent_path().empty()) std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return ec.value();
  const std::filesystem::path parent = file.parent_path();
  OpenFolder folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd() < 0) return errno;
  return lock_at(folder, file.filename().native());
}

int FileLock::lock_at(const OpenFolder& folder, const std::string& name) {
  release();
  const std::string lock_name = "." + name + ".lock";
  // O_NONBLOCK: a FIFO in its place would otherwise hold the open.
  const int fd =
      ::openat(folder.fd(), lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  // A folder there cannot be opened for writing.
  if (fd < 0) return errno == EISDIR ? kNotRegularFile : errno;
  struct stat info {};
  // Another user's lock file could be held by that user for ever, and every change would wait.
  const int error = ::fstat(fd, &info) != 0      ? errno
                    : !S_ISREG(info.st_mode)     ? kNotRegularFile
                    : info.st_uid != ::geteuid() ? kNotOwnFile
                                                 : 0;
  if (error != 0) {
    ::close(fd);
    return error;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int failed = errno;
    ::close(fd);
    return failed;
  }
  fd_ = fd;
  return 0;
}

}  // namespace quorin::platform
