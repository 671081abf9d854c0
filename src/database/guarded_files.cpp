#include "database/guarded_files.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include "core/platform/beneath.hpp"
#include "core/platform/whole_file.hpp"

namespace quorin::db {

namespace {

thread_local std::string t_refusal;

// The engine's open: a path, the open flags and the mode.
int guarded_open(const char* path, int flags, int mode) {
  const std::filesystem::path file(path);
  const std::filesystem::path folder = file.parent_path();
  // The folder that holds the file is opened as named (a data folder may be a link); the file
  // is opened in it, never through a link, a FIFO or a mount point.
  const platform::OpenFolder dir(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() < 0) return -1;
  const std::string name = file.filename().native();
  int fd = -1;
  int e = platform::open_beneath(dir.fd(), name, flags, static_cast<mode_t>(mode), fd);
  // The engine opens a folder to sync it after a file in it was made.
  if (e == EISDIR && (flags & (O_ACCMODE | O_CREAT)) == O_RDONLY &&
      platform::open_beneath(dir.fd(), name, flags | O_DIRECTORY, 0, fd) == 0) {
    e = 0;
  }
  if (platform::is_refusal(e)) {
    t_refusal = "The database's file " + file.native() +
                " is refused: " + platform::refusal_text(folder, dir.fd(), name, e);
    errno = EACCES;
    return -1;
  }
  if (e != 0) {
    errno = e;
    return -1;
  }
  // Its reads and writes wait as the engine expects.
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    const int failed = errno;
    ::close(fd);
    errno = failed;
    return -1;
  }
  return fd;
}

// The engine follows a link at the database's name by reading it; that is refused here (the
// engine reads links for nothing else), so the database is opened at its own name or not at all.
ssize_t refused_readlink(const char* path, char*, size_t) {
  t_refusal = std::string("The database's file ") + path + " is refused: " + platform::file_error_text(ELOOP);
  errno = ELOOP;
  return -1;
}

}  // namespace

bool guard_engine_files() {
  static const bool guarded = [] {
    sqlite3_vfs* unix_files = sqlite3_vfs_find("unix");
    return unix_files != nullptr && unix_files == sqlite3_vfs_find(nullptr) && unix_files->iVersion >= 3 &&
           unix_files->xSetSystemCall != nullptr &&
           unix_files->xSetSystemCall(unix_files, "open",
                                      reinterpret_cast<sqlite3_syscall_ptr>(&guarded_open)) == SQLITE_OK &&
           unix_files->xSetSystemCall(unix_files, "readlink",
                                      reinterpret_cast<sqlite3_syscall_ptr>(&refused_readlink)) == SQLITE_OK;
  }();
  return guarded;
}

std::string take_refusal() { return std::exchange(t_refusal, std::string()); }

}  // namespace quorin::db
