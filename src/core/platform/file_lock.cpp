#include "core/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/platform/whole_file.hpp"

namespace quorin::platform {

namespace {

// One wait for a lock that was not free at once. The waiting thread has its own descriptor of
// the lock file's open file, so that a lock it gets is the caller's; a caller that gave up
// before that leaves the thread to give the lock up again as soon as it has it.
struct Wait {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int error = 0;
};

// 0 once `fd` holds the lock, kLockHeld after `bound` without it, else the errno of the flock.
int take_within(int fd, std::chrono::milliseconds bound) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK && errno != EINTR) return errno;
  const int waiter_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (waiter_fd < 0) return errno;
  auto wait = std::make_shared<Wait>();
  try {
    // A wait in the kernel, as a blocked flock is: the holder's end hands the lock over at
    // once, and the wait shows among the system's locks.
    std::thread([wait, waiter_fd] {
      int error = 0;
      while (::flock(waiter_fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      {
        std::lock_guard lock(wait->mutex);
        wait->finished = true;
        wait->error = error;
      }
      // The caller's descriptor keeps the lock; when the caller gave up, this was the last
      // descriptor of the open file, and closing it gives the lock up.
      ::close(waiter_fd);
      wait->done.notify_all();
    }).detach();
  } catch (const std::system_error& failed) {
    ::close(waiter_fd);
    return failed.code().value() != 0 ? failed.code().value() : EAGAIN;
  }
  std::unique_lock lock(wait->mutex);
  if (!wait->done.wait_for(lock, bound, [&] { return wait->finished; })) return kLockHeld;
  return wait->error;
}

// Notes this process as the lock's holder; a note that cannot be written (a full disk) only
// leaves a waiter without a name.
void note_holder(int fd) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
}

pid_t noted_holder(int fd) {
  char text[24] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text, text + got, pid);
  return error == std::errc() && pid > 0 ? pid : 0;
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), holder_(std::exchange(other.holder_, 0)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    holder_ = std::exchange(other.holder_, 0);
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

std::string FileLock::held_text(std::string_view what, pid_t holder, std::chrono::milliseconds bound) {
  const std::string who = holder == ::getpid() ? "another command of this Quorin Studio process"
                          : holder > 0 ? "another Quorin Studio process (pid " + std::to_string(holder) + ")"
                                       : "another Quorin Studio process";
  const auto ms = bound.count();
  const std::string waited = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return who + " is writing " + std::string(what) + " and did not finish within " + waited +
         "; try again once it has finished";
}

int FileLock::lock(const std::filesystem::path& file, std::chrono::milliseconds bound) {
  release();
  std::error_code ec;
  if (!file.parent_path().empty()) std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return ec.value();
  const std::filesystem::path parent = file.parent_path();
  OpenFolder folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd() < 0) return errno;
  return lock_at(folder, file.filename().native(), bound);
}

int FileLock::lock_at(const OpenFolder& folder, const std::string& name, std::chrono::milliseconds bound) {
  release();
  holder_ = 0;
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
                                                 : take_within(fd, bound);
  if (error != 0) {
    if (error == kLockHeld) holder_ = noted_holder(fd);
    ::close(fd);
    return error;
  }
  note_holder(fd);
  fd_ = fd;
  return 0;
}

}  // namespace quorin::platform
