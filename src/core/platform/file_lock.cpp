#include "core/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/platform/beneath.hpp"
#include "core/platform/whole_file.hpp"

namespace quorin::platform {

namespace {

// One wait in the kernel for a lock file that was not free at once, shared by every caller of
// this process that waits for the same file meanwhile: a caller that gives up leaves at most this
// one thread behind per lock file, however many gave up. The thread holds an open file of its own;
// when it gets the lock, one waiting caller takes that open file as its own (the lock with it),
// and when none waits any more the thread gives the lock up again at once.
struct Wait {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int error = 0;
  int fd = -1;      // the thread's open file, until a caller takes it or the thread closes it
  int waiters = 0;  // callers that wait for this wait's end
};

struct FileKey {
  dev_t device;
  ino_t inode;
  bool operator<(const FileKey& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
};

// The waits that run, one per lock file of this process.
std::mutex waits_mutex;
std::map<FileKey, std::shared_ptr<Wait>>& waits() {
  static auto* running = new std::map<FileKey, std::shared_ptr<Wait>>();
  return *running;
}

// Starts the wait for the lock file (key) on `waiter_fd`, an open file of its own; owns it.
int start_wait(const FileKey& key, int waiter_fd, std::shared_ptr<Wait>& wait) {
  wait = std::make_shared<Wait>();
  wait->fd = waiter_fd;
  try {
    // A wait in the kernel, as a blocked flock is: the holder's end hands the lock over at
    // once, and the wait shows among the system's locks.
    std::thread([wait, waiter_fd, key] {
      int error = 0;
      while (::flock(waiter_fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      {
        std::lock_guard running(waits_mutex);
        auto found = waits().find(key);
        if (found != waits().end() && found->second == wait) waits().erase(found);
      }
      {
        std::lock_guard lock(wait->mutex);
        wait->finished = true;
        wait->error = error;
        // No caller waits any more: closing the thread's open file gives the lock up.
        if (error != 0 || wait->waiters == 0) ::close(std::exchange(wait->fd, -1));
      }
      wait->done.notify_all();
    }).detach();
  } catch (const std::system_error& failed) {
    ::close(waiter_fd);
    wait.reset();
    return failed.code().value() != 0 ? failed.code().value() : EAGAIN;
  }
  waits()[key] = wait;
  return 0;
}

// How often a waiter looks whether the lock changed hands, and how many bounds a wait for a
// moving queue of holders may last in all.
constexpr std::chrono::milliseconds kProgressLook{100};
constexpr int kQueueLimitFactor = 12;

// The note of the lock's last holder: its process id and the count of its takes, so that every
// take changes it.
std::string holder_note(int fd) {
  char text[48] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
}

// 0 once `fd` holds the lock (it may then be another open file of the same lock file, the old
// one closed), kLockHeld after `bound` without it, else the errno of the step that failed.
// `reopen` opens the lock file anew, as an open file of its own.
int take_within(int& fd, std::chrono::milliseconds bound, const std::function<int()>& reopen) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = start + bound * kQueueLimitFactor;
  auto until = start + bound;
  std::string last_note = holder_note(fd);
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return errno;
    const FileKey key{info.st_dev, info.st_ino};
    std::shared_ptr<Wait> wait;
    {
      std::lock_guard running(waits_mutex);
      if (auto found = waits().find(key); found != waits().end()) wait = found->second;
      if (!wait) {
        const int waiter_fd = reopen();
        if (waiter_fd < 0) return errno;
        struct stat same {};
        if (::fstat(waiter_fd, &same) != 0 || same.st_dev != info.st_dev || same.st_ino != info.st_ino) {
          // The lock file was replaced meanwhile: the caller's own open file is tried again.
          ::close(waiter_fd);
          continue;
        }
        if (const int e = start_wait(key, waiter_fd, wait); e != 0) return e;
      }
      std::lock_guard lock(wait->mutex);
      ++wait->waiters;
    }
    std::unique_lock lock(wait->mutex);
    bool ended = false;
    while (!ended) {
      ended = wait->done.wait_for(lock, kProgressLook, [&] { return wait->finished; });
      if (ended) break;
      const auto now = std::chrono::steady_clock::now();
      // A lock that goes from holder to holder is a queue that moves, not a holder that keeps
      // it: the bound counts from its last change of hands, within the one limit of the whole wait.
      if (std::string noted = holder_note(fd); noted != last_note) {
        last_note = std::move(noted);
        until = std::min(now + bound, limit);
      }
      if (now >= until) break;
    }
    --wait->waiters;
    if (!ended) return kLockHeld;
    if (wait->error != 0) return wait->error;
    if (wait->fd >= 0) {
      ::close(fd);
      fd = std::exchange(wait->fd, -1);
      return 0;
    }
    // Another caller took the lock that this wait got: wait again within what is left.
    if (std::chrono::steady_clock::now() >= until) return kLockHeld;
  }
}

// Notes this process as the lock's holder; a note that cannot be written (a full disk) only
// leaves a waiter without a name.
void note_holder(int fd) {
  static std::atomic<std::uint64_t> takes{0};
  const std::string pid = std::to_string(::getpid()) + " " + std::to_string(++takes) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
}

pid_t noted_holder(int fd) {
  const std::string note = holder_note(fd);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(note.data(), note.data() + note.size(), pid);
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
  // The guard opens with O_NONBLOCK: a FIFO in its place never holds the open.
  int fd = -1;
  // Neither a link nor a mount point in its place is gone through.
  if (const int e = open_beneath(folder.fd(), lock_name, O_RDWR | O_CREAT, 0600, fd); e != 0) {
    // A folder there cannot be opened for writing.
    return e == EISDIR ? kNotRegularFile : e;
  }
  // The lock file opened anew, by the same guard, for the wait's own open file.
  const auto reopen = [&] {
    int again = -1;
    if (const int e = open_beneath(folder.fd(), lock_name, O_RDWR, 0, again); e != 0) errno = e;
    return again;
  };
  struct stat info {};
  // Another user's lock file could be held by that user for ever, and every change would wait.
  const int error = ::fstat(fd, &info) != 0      ? errno
                    : !S_ISREG(info.st_mode)     ? kNotRegularFile
                    : info.st_uid != ::geteuid() ? kNotOwnFile
                                                 : take_within(fd, bound, reopen);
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
