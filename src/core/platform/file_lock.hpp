#pragma once
// A lock that the program's processes share over a file that each of them reads, changes and
// writes again (the credential file, the process notes): an exclusive flock on the lock file
// ".NAME.lock" beside it. The file itself cannot carry the lock, since every change replaces it
// by a rename. The lock file is owner-only, empty and never removed (a removal would let two
// processes lock two different files of one name). The system gives a lock up when its holder
// ends, a killed holder among them, so a kill never leaves the file locked.

#include <filesystem>
#include <string>

#include "core/platform/whole_file.hpp"

namespace quorin::platform {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Gives the lock up.
  ~FileLock();

  // Waits until this process holds the lock of `file`, creating the file's folder and the lock
  // file when they are missing. 0, else the errno of the step that failed; a lock file that is
  // a symbolic link is refused (ELOOP), as is one that is not a regular file (kNotRegularFile of
  // whole_file.hpp) or one of another user (kNotOwnFile), without waiting on it.
  [[nodiscard]] int lock(const std::filesystem::path& file);
  // As lock, for the file `name` in the open folder: the lock file is the one beside it there.
  [[nodiscard]] int lock_at(const OpenFolder& folder, const std::string& name);
  [[nodiscard]] bool held() const { return fd_ >= 0; }
  // The lock file of `file`.
  [[nodiscard]] static std::filesystem::path lock_file_of(const std::filesystem::path& file);

 private:
  void release();
  int fd_ = -1;
};

}  // namespace quorin::platform
