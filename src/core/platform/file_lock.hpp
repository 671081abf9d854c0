#pragma once
// A lock that the program's processes share over a file that each of them reads, changes and
// writes again (the credential file, the process notes): an exclusive flock on the lock file
// ".NAME.lock" beside it. The file itself cannot carry the lock, since every change replaces it
// by a rename. The lock file is owner-only, holds the process id of its last holder (so that a
// process that waits in vain can name it) and is never removed (a removal would let two
// processes lock two different files of one name). The system gives a lock up when its holder
// ends, a killed holder among them, so a kill never leaves the file locked. A wait for the lock
// has a bound: a holder that is stopped or stuck keeps no one waiting beyond it. The bound counts
// from the lock's last change of hands, so that a queue of busy holders that moves is waited for,
// up to twelve bounds in all.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/platform/whole_file.hpp"

namespace quorin::platform {

// The error of a lock that another holder kept for the whole of the wait's bound (outside the
// range of errno values).
inline constexpr int kLockHeld = 0x10010;

class FileLock {
 public:
  // How long a change waits for the lock before it gives up: far longer than any change holds
  // it, short enough for a user to be told.
  static constexpr std::chrono::milliseconds kWaitBound{5'000};

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Gives the lock up.
  ~FileLock();

  // Waits, at most `bound`, until this process holds the lock of `file`, creating the file's
  // folder and the lock file when they are missing. 0, else kLockHeld when another holder kept
  // it all that time (holder() names it then), else the errno of the step that failed; a lock
  // file that is a symbolic link is refused (ELOOP), as is one that is not a regular file
  // (kNotRegularFile of whole_file.hpp) or one of another user (kNotOwnFile), without waiting on it.
  [[nodiscard]] int lock(const std::filesystem::path& file, std::chrono::milliseconds bound = kWaitBound);
  // As lock, for the file `name` in the open folder: the lock file is the one beside it there.
  [[nodiscard]] int lock_at(const OpenFolder& folder, const std::string& name,
                            std::chrono::milliseconds bound = kWaitBound);
  [[nodiscard]] bool held() const { return fd_ >= 0; }
  // After a lock that failed with kLockHeld: the process id that the holder wrote into the lock
  // file, or 0 when it could not be read.
  [[nodiscard]] pid_t holder() const { return holder_; }
  // The lock file of `file`.
  [[nodiscard]] static std::filesystem::path lock_file_of(const std::filesystem::path& file);
  // The words for a lock that failed with kLockHeld: who holds it, over "what" ("the credential
  // file /x/credentials.json").
  [[nodiscard]] static std::string held_text(std::string_view what, pid_t holder,
                                             std::chrono::milliseconds bound = kWaitBound);

 private:
  void release();
  int fd_ = -1;
  pid_t holder_ = 0;
};

}  // namespace quorin::platform
