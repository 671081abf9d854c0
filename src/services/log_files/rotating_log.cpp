#include "services/log_files/rotating_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include "core/platform/console.hpp"
#include "core/platform/fd_write.hpp"
#include "core/platform/os_error.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/whole_file.hpp"
#include "core/types/datetime.hpp"
#include "core/types/decimal.hpp"
#include "core/types/utf8.hpp"
#include "services/directory/text.hpp"

namespace quorin::log {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> env_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return parse_log_setting(value);
}

std::string display(const fs::path& path) { return directory::path_text(path); }

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string os_error_of(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category()
             ? platform::os_error(ec.value())
             : ec.message();
}

// Rotates the file that `file` has open, unless another writer rotated it first: the lock
// makes writers that found one full file wait for each other, and the identity check lets
// only the first of them move it.
void rotate_once(const fs::path& path, const LogFile& file) {
  if (::flock(file.fd(), LOCK_EX) != 0) return;
  struct stat opened {};
  struct stat current {};
  if (::fstat(file.fd(), &opened) == 0 && ::stat(path.c_str(), &current) == 0 &&
      opened.st_dev == current.st_dev && opened.st_ino == current.st_ino &&
      static_cast<std::uint64_t>(current.st_size) >= log_max_bytes()) {
    if (auto rotated = rotate_log_file(path); !rotated) {
      platform::err_line("Failed to rotate log file " + display(path) + ": " + rotated.error());
    }
  }
  ::flock(file.fd(), LOCK_UN);
}

}  // namespace

std::optional<std::uint64_t> parse_log_setting(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_decimal<std::uint64_t>(text);
}

std::uint64_t log_max_bytes() {
  const auto value = env_setting("KESTROVA_LOG_MAX_BYTES");
  return value && *value != 0 ? *value : kDefaultMaxBytes;
}

std::uint64_t log_max_files() {
  const auto value = env_setting("KESTROVA_LOG_MAX_FILES");
  if (!value) return kDefaultMaxFiles;
  return *value > kMaxFilesLimit ? kMaxFilesLimit : *value;
}

std::string log_timestamp() {
  DateTime now = DateTime::now();
  if (now.unix_seconds() < 0) now = DateTime{};
  return now.to_log_text();
}

std::string format_log_line(std::optional<std::string_view> prefix, std::string_view text) {
  std::string line = log_timestamp();
  line.reserve(line.size() + (prefix ? prefix->size() + 4 : 1) + text.size() + 1);
  if (prefix) {
    line.append(" [").append(*prefix).append("] ");
  } else {
    line.push_back(' ');
  }
  line.append(text).push_back('\n');
  return line;
}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status LogFile::write(std::string_view bytes) const {
  if (const int e = platform::write_all(fd_, bytes); e != 0) return err(platform::os_error(e));
  return {};
}

Expected<LogFile> open_log_file(const fs::path& path) {
  // A link in the log's place is not followed, and a FIFO there does not hold the open.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0644);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR) && path.has_parent_path()) {
    // The folder is made only when missing, which keeps the common append to one open call.
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return err("Failed to create log directory: " + os_error_of(ec));
    fd = ::open(path.c_str(), kFlags, 0644);
  }
  if (fd < 0 && errno == ELOOP) {
    return err("Failed to open log file: " + display(path) +
               " is refused: " + platform::file_error_text(ELOOP));
  }
  if (fd < 0) return err("Failed to open log file: " + platform::os_error(errno));
  LogFile file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return err("Failed to open log file: " + platform::os_error(errno));
  if (!S_ISREG(info.st_mode)) {
    return err("Failed to open log file: " + display(path) +
               " is refused: " + platform::file_error_text(platform::kNotRegularFile));
  }
  // Appends wait for the disk as usual.
  if (::fcntl(fd, F_SETFL, O_APPEND) != 0) {
    return err("Failed to open log file: " + platform::os_error(errno));
  }
  return file;
}

fs::path rotated_log_path(const fs::path& path, std::uint64_t index) {
  return fs::path(display(path) + "." + std::to_string(index));
}

Status rotate_log_file(const fs::path& path) {
  const std::uint64_t n = log_max_files();
  if (n == 0) return {};
  const fs::path oldest = rotated_log_path(path, n);
  if (path_exists(oldest) && ::unlink(oldest.c_str()) != 0) {
    return err("Failed to remove old log file " + display(oldest) + ": " + platform::os_error(errno));
  }
  for (std::uint64_t i = n; i >= 2; --i) {
    const fs::path from = rotated_log_path(path, i - 1);
    if (!path_exists(from)) continue;
    if (::rename(from.c_str(), rotated_log_path(path, i).c_str()) != 0) {
      return err("Failed to rotate log file " + display(from) + ": " + platform::os_error(errno));
    }
  }
  if (path_exists(path) && ::rename(path.c_str(), rotated_log_path(path, 1).c_str()) != 0) {
    return err("Failed to rotate log file " + display(path) + ": " + platform::os_error(errno));
  }
  return {};
}

void append_log_line(const fs::path& path, std::optional<std::string_view> prefix, std::string_view text) {
  auto file = open_log_file(path);
  if (!file) {
    platform::err_line("Failed to open log file " + display(path) + ": " + file.error());
    return;
  }
  // The size through the open file: one cheap query (no path lookup), and it is the size of
  // the very file the line will go to.
  const off_t size = ::lseek(file->fd(), 0, SEEK_END);
  if (size >= 0 && static_cast<std::uint64_t>(size) >= log_max_bytes() && log_max_files() > 0) {
    rotate_once(path, *file);
    file = open_log_file(path);
    if (!file) {
      platform::err_line("Failed to open log file " + display(path) + ": " + file.error());
      return;
    }
  }
  if (auto written = file->write(format_log_line(prefix, text)); !written) {
    platform::err_line("Failed to write to log file " + display(path) + ": " + written.error());
  }
}

Expected<fs::path> app_log_dir() {
  if (auto data = platform::app_data_dir()) return *data / "logs";
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return err("Failed to resolve cwd: " + os_error_of(ec));
  return cwd / "logs";
}

Status append_app_log(std::string_view file_name, std::optional<std::string_view> prefix,
                      std::string_view text) {
  auto dir = app_log_dir();
  if (!dir) return std::move(dir).take_error();
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return err("Failed to create log dir: " + os_error_of(ec));
  append_log_line(*dir / std::string(file_name), prefix, text);
  return {};
}

Expected<std::vector<std::string>> read_log_tail(const fs::path& path, std::size_t count) {
  std::vector<std::string> lines;
  if (count == 0 || !path_exists(path)) return lines;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err("Failed to open log file: " + platform::os_error(errno));
  const LogFile closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err("Failed to read log file: " + platform::os_error(errno));

  // Only the end of the file matters: read backwards until count line breaks lie before the
  // last line, so a tail of a 5 MiB log costs a few blocks, not the whole file.
  constexpr std::size_t kBlock = 64 * 1024;
  std::string tail;
  auto end = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t start = end;
  std::size_t breaks = 0;  // line breaks in tail, not counting one at the very end of the file
  bool final_break_seen = false;
  while (start > 0) {
    const std::uint64_t from = start > kBlock ? start - kBlock : 0;
    std::string block(start - from, '\0');
    std::size_t got = 0;
    while (got < block.size()) {
      const ssize_t n = ::pread(fd, block.data() + got, block.size() - got, static_cast<off_t>(from + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return err("Failed to read log file: " + platform::os_error(errno));
      }
      if (n == 0) break;  // the file shrank meanwhile
      got += static_cast<std::size_t>(n);
    }
    block.resize(got);
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (block[i] != '\n') continue;
      if (!final_break_seen && start == end && i + 1 == block.size()) {
        final_break_seen = true;
      } else {
        ++breaks;
      }
    }
    tail.insert(0, block);
    start = from;
    if (breaks >= count) break;
  }
  const bool ends_with_break = !tail.empty() && tail.back() == '\n';
  std::string_view content(tail);
  if (ends_with_break) content.remove_suffix(1);
  if (tail.empty()) return lines;

  // Split, keeping only what follows the count-th break from the end.
  std::vector<std::string_view> parts;
  std::size_t line_end = content.size();
  while (parts.size() < count) {
    const auto br = line_end == 0 ? std::string_view::npos : content.rfind('\n', line_end - 1);
    if (br == std::string_view::npos) {
      if (start == 0) parts.push_back(content.substr(0, line_end));
      break;
    }
    parts.push_back(content.substr(br + 1, line_end - br - 1));
    line_end = br;
  }
  lines.reserve(parts.size());
  // parts runs from the file's last line back; only that last line may lack its line break.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    std::string_view line = *it;
    const bool had_break = it != std::prev(parts.rend()) || ends_with_break;
    if (had_break && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(utf8::lossy(line));
  }
  return lines;
}

Expected<std::uint64_t> clear_log_files(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return std::uint64_t{0};
  fs::directory_iterator it(folder, ec);
  if (ec) return err("Failed to read log dir: " + os_error_of(ec));
  std::uint64_t deleted = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err("Failed to read log dir entry: " + os_error_of(ec));
    std::error_code entry_ec;
    if (!fs::is_regular_file(it->path(), entry_ec)) continue;
    const std::string name = it->path().filename().native();
    if (!utf8::is_valid(name)) continue;
    if (!(name.ends_with(".log") || name.find(".log.") != std::string::npos)) continue;
    if (::unlink(it->path().c_str()) == 0) ++deleted;
  }
  if (ec) return err("Failed to read log dir entry: " + os_error_of(ec));
  return deleted;
}

}  // namespace quorin::log
