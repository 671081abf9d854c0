#include "main/platform/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "main/platform/fd_write.hpp"

namespace quorin::platform {

namespace {

std::atomic<unsigned> g_temp_counter{0};

// Closes and (unless kept) removes the temporary file on every early return.
class TempFile {
 public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  // Closes the descriptor; the errno of a failed close, else 0.
  [[nodiscard]] int close() {
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 || errno == EINTR ? 0 : errno;
  }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  int fd_;
  bool kept_ = false;
};

int sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The folder's entry for the renamed file reaches the disk only when the folder itself is synced.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

int read_file_contents(const std::filesystem::path& file, std::string& bytes) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string content;
  char buffer[16384];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (error == 0) bytes = std::move(content);
  return error;
}

int replace_file_contents(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
  struct stat existing {};
  const bool exists = ::stat(file.c_str(), &existing) == 0;
  const std::filesystem::path folder = file.parent_path();

  // A name of our own in the same folder (a rename never crosses file systems), hidden, and
  // made unique by the process id and a counter; O_EXCL refuses one that is already there.
  int fd = -1;
  std::string temp;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = (folder / ("." + file.filename().native() + "." + std::to_string(::getpid()) + "." +
                      std::to_string(g_temp_counter.fetch_add(1)) + ".tmp"))
               .native();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : mode);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) return errno;
  }
  TempFile written(std::move(temp), fd);
  if (exists && ::fchmod(written.fd(), existing.st_mode & 07777) != 0) return errno;
  if (int e = write_all(written.fd(), bytes); e != 0) return e;
  if (int e = sync_file(written.fd()); e != 0) return e;
  if (int e = written.close(); e != 0) return e;
  if (::rename(written.path().c_str(), file.c_str()) != 0) return errno;
  written.keep();
  sync_folder(folder);
  return 0;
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
  TempFile file(name, fd);
  if (int e = write_all(file.fd(), bytes); e != 0) return e;
  if (int e = file.close(); e != 0) return e;
  file.keep();
  created = name;
  return 0;
}

}  // namespace quorin::platform
