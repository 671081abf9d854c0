#include "services/log_files/rotating_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/platform/beneath.hpp"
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

std::string os_error_of(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category()
             ? platform::os_error(ec.value())
             : ec.message();
}

// The folder that the log's path names, opened below the folder above it (which may itself be
// a link, as a data folder may): the log folder, or the working folder for a bare name.
struct LogPlace {
  fs::path root;       // the folder above the log folder, as named ("." for none)
  std::string folder;  // the log folder's name in it (empty: the root itself)
  std::string name;    // the log's name in the log folder
};

LogPlace place_of(const fs::path& path) {
  const fs::path folder = path.parent_path();
  const fs::path root = folder.parent_path();
  return LogPlace{root.empty() ? fs::path(".") : root, folder.filename().native(), path.filename().native()};
}

// The error of a log folder or file that cannot be opened: the refusal naming what is at fault,
// else the system's text.
std::string open_error(const LogPlace& place, int root_fd, const fs::path& relative, int error) {
  if (platform::is_refusal(error)) {
    const std::string reason = platform::refusal_text(place.root, root_fd, relative, error);
    return display(place.root / relative) + " is refused: " + reason;
  }
  return platform::os_error(error);
}

// Opens the log folder of `place` (made when missing, with the folders above it); the error is
// the system's text or the refusal, for the caller to say what failed.
Expected<platform::OpenFolder> open_log_folder(const LogPlace& place, bool create) {
  if (create) {
    std::error_code ec;
    fs::create_directories(place.root, ec);
    if (ec) return err(os_error_of(ec));
  }
  const platform::OpenFolder root(::open(place.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd() < 0) return err(platform::os_error(errno));
  platform::OpenFolder folder;
  if (const int e = platform::open_folder_beneath(root.fd(), place.folder, create, folder); e != 0) {
    return err(open_error(place, root.fd(), place.folder, e));
  }
  return folder;
}

// The log folders of this process, kept open between lines: a line costs no walk of the path.
// A folder that has been removed is opened again (its creations fail with ENOENT).
class KeptFolders {
 public:
  Expected<std::shared_ptr<const platform::OpenFolder>> get(const LogPlace& place, bool fresh) {
    const std::string key = (place.root / place.folder).native();
    {
      std::lock_guard lock(mutex_);
      if (auto it = folders_.find(key); it != folders_.end() && !fresh) return it->second;
    }
    auto opened = open_log_folder(place, true);
    if (!opened) return err("Failed to create log directory: " + opened.error());
    auto folder = std::make_shared<const platform::OpenFolder>(std::move(*opened));
    std::lock_guard lock(mutex_);
    folders_[key] = folder;
    return folder;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const platform::OpenFolder>> folders_;
};

KeptFolders& kept_folders() {
  static KeptFolders* folders = new KeptFolders();  // outlives every thread that logs at exit
  return *folders;
}

// Opens the log `name` in the open folder for appending: 0, else the errno or refusal.
int open_in(const platform::OpenFolder& folder, const std::string& name, int& fd) {
  return platform::open_beneath(folder.fd(), name, O_WRONLY | O_APPEND | O_CREAT, 0644, fd);
}

// A log file kept open for the lines that follow, with the folder it is in and its identity,
// by which a line finds out that the name now holds another file (rotated, removed, replaced).
struct KeptLog {
  std::shared_ptr<const platform::OpenFolder> folder;
  LogFile file;
  dev_t device = 0;
  ino_t inode = 0;
};

// The name `name` in the folder, as it is now, without following anything.
bool named_now(const platform::OpenFolder& folder, const std::string& name, struct stat& info) {
  return ::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Rotates the file that `log` has open, unless another writer rotated it first: the locks make
// writers that found one full file wait for each other (the mutex this process's threads, the
// flock of each writer's own open file every writer, of this process or another), and the
// identity check lets only the first of them move it.
void rotate_once(const fs::path& path, const std::string& name, const KeptLog& log) {
  static std::mutex rotation;
  const std::lock_guard one_thread(rotation);
  if (::flock(log.file.fd(), LOCK_EX) != 0) return;
  struct stat current {};
  if (named_now(*log.folder, name, current) && current.st_dev == log.device && current.st_ino == log.inode &&
      static_cast<std::uint64_t>(current.st_size) >= log_max_bytes()) {
    if (auto rotated = rotate_log_file(path); !rotated) {
      platform::err_line("Failed to rotate log file " + display(path) + ": " + rotated.error());
    }
  }
  ::flock(log.file.fd(), LOCK_UN);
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

namespace {

// open_log_file in the kept folder, which is opened again once when it was removed meanwhile.
Expected<KeptLog> open_kept(const fs::path& path, const LogPlace& place) {
  for (int attempt = 0;; ++attempt) {
    auto folder = kept_folders().get(place, attempt > 0);
    if (!folder) return std::move(folder).take_error();
    int fd = -1;
    const int e = open_in(**folder, place.name, fd);
    if (e == ENOENT && attempt == 0) continue;
    if (platform::is_refusal(e)) {
      return err("Failed to open log file: " + display(path) + " is refused: " +
                 platform::refusal_text(path.parent_path(), (*folder)->fd(), place.name, e));
    }
    if (e != 0) return err("Failed to open log file: " + platform::os_error(e));
    KeptLog log{std::move(*folder), LogFile(fd), 0, 0};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return err("Failed to open log file: " + platform::os_error(errno));
    // Appends wait for the disk as usual.
    if (::fcntl(fd, F_SETFL, O_APPEND) != 0)
      return err("Failed to open log file: " + platform::os_error(errno));
    log.device = info.st_dev;
    log.inode = info.st_ino;
    return log;
  }
}

}  // namespace

Expected<LogFile> open_log_file(const fs::path& path) {
  auto log = open_kept(path, place_of(path));
  if (!log) return std::move(log).take_error();
  return std::move(log->file);
}

Status make_log_folder(const fs::path& folder) {
  auto opened = open_log_folder(place_of(folder / "x"), true);
  if (!opened) return std::move(opened).take_error();
  return {};
}

Expected<std::uint64_t> log_file_size(const fs::path& path) {
  const LogPlace place = place_of(path);
  auto folder = kept_folders().get(place, false);
  if (!folder) return std::move(folder).take_error();
  struct stat info {};
  if (!named_now(**folder, place.name, info)) return err(platform::os_error(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

fs::path rotated_log_path(const fs::path& path, std::uint64_t index) {
  return fs::path(display(path) + "." + std::to_string(index));
}

Status rotate_log_file(const fs::path& path) {
  const std::uint64_t n = log_max_files();
  if (n == 0) return {};
  const LogPlace place = place_of(path);
  auto opened = open_log_folder(place, false);
  if (!opened) return err("Failed to open log directory: " + opened.error());
  const int dir = opened->fd();
  // Only the folder's own entries are moved: a rotated name that is a link is moved as a link,
  // never what it points to.
  auto exists = [dir](const std::string& name) {
    struct stat info {};
    return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  };
  auto rotated_name = [&](std::uint64_t index) { return place.name + "." + std::to_string(index); };
  const std::string oldest = rotated_name(n);
  if (exists(oldest) && ::unlinkat(dir, oldest.c_str(), 0) != 0) {
    return err("Failed to remove old log file " + display(rotated_log_path(path, n)) + ": " +
               platform::os_error(errno));
  }
  for (std::uint64_t i = n; i >= 2; --i) {
    const std::string from = rotated_name(i - 1);
    if (!exists(from)) continue;
    if (::renameat(dir, from.c_str(), dir, rotated_name(i).c_str()) != 0) {
      return err("Failed to rotate log file " + display(rotated_log_path(path, i - 1)) + ": " +
                 platform::os_error(errno));
    }
  }
  if (exists(place.name) && ::renameat(dir, place.name.c_str(), dir, rotated_name(1).c_str()) != 0) {
    return err("Failed to rotate log file " + display(path) + ": " + platform::os_error(errno));
  }
  return {};
}

namespace {

// The log that this thread wrote its last line to, opened by this thread: most lines go to the
// log before them, and then cost a look at the name (in the folder kept open) and the write. Each
// thread has an open file of its own, so that the lines of several threads to one log never wait
// for each other's hold of a shared file's position, only for the file itself.
struct ThreadLog {
  std::string key;
  std::optional<KeptLog> log;
};
thread_local ThreadLog t_log;

}  // namespace

void append_log_line(const fs::path& path, std::optional<std::string_view> prefix, std::string_view text) {
  const std::string& key = path.native();
  bool rotated = false;
  // The file stays open between lines, and is opened again only when the name holds another
  // file now (rotated, removed, replaced).
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!t_log.log || t_log.key != key) {
      t_log.log.reset();
      auto opened = open_kept(path, place_of(path));
      if (!opened) {
        platform::err_line("Failed to open log file " + display(path) + ": " + opened.error());
        return;
      }
      t_log.log.emplace(std::move(*opened));
      t_log.key = key;
    }
    const KeptLog& log = *t_log.log;
    const std::string name = path.filename().native();
    struct stat named {};
    if (!named_now(*log.folder, name, named) || named.st_dev != log.device || named.st_ino != log.inode) {
      t_log.log.reset();
      continue;
    }
    if (!rotated && static_cast<std::uint64_t>(named.st_size) >= log_max_bytes() && log_max_files() > 0) {
      rotate_once(path, name, log);
      t_log.log.reset();
      rotated = true;
      continue;
    }
    if (auto written = log.file.write(format_log_line(prefix, text)); !written) {
      platform::err_line("Failed to write to log file " + display(path) + ": " + written.error());
    }
    return;
  }
  platform::err_line("Failed to write to log file " + display(path) +
                     ": it was replaced while it was written");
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
  append_log_line(*dir / std::string(file_name), prefix, text);
  return {};
}

Expected<std::vector<std::string>> read_log_tail(const fs::path& path, std::size_t count) {
  std::vector<std::string> lines;
  if (count == 0) return lines;
  const LogPlace place = place_of(path);
  const platform::OpenFolder root(::open(place.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd() < 0)
    return errno == ENOENT ? Expected<std::vector<std::string>>(lines)
                           : err("Failed to open log file: " + platform::os_error(errno));
  const fs::path relative = fs::path(place.folder) / place.name;
  int fd = -1;
  if (const int e = platform::open_beneath(root.fd(), relative, O_RDONLY, 0, fd); e != 0) {
    if (e == ENOENT) return lines;
    // A folder in the log's place: what reading it says, as before.
    if (e == EISDIR) return err("Failed to read log file: " + platform::os_error(e));
    return err("Failed to open log file: " + open_error(place, root.fd(), relative, e));
  }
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

Expected<std::vector<std::string>> log_folder_entries(const fs::path& folder, platform::OpenFolder& opened) {
  std::vector<std::string> names;
  const LogPlace place = place_of(folder / "x");
  auto dir = open_log_folder(place, false);
  if (!dir) {
    struct stat info {};
    // A folder that is not there holds no logs; anything else in its way is said.
    if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT) return names;
    return err("Failed to read log dir: " + dir.error());
  }
  if (const int failed = platform::folder_names(dir->fd(), names); failed != 0)
    return err("Failed to read log dir: " + platform::os_error(failed));
  opened = std::move(*dir);
  return names;
}

Expected<std::uint64_t> clear_log_files(const fs::path& folder) {
  platform::OpenFolder dir;
  auto names = log_folder_entries(folder, dir);
  if (!names) return std::move(names).take_error();
  std::uint64_t deleted = 0;
  for (const auto& name : *names) {
    if (!utf8::is_valid(name)) continue;
    if (!(name.ends_with(".log") || name.find(".log.") != std::string::npos)) continue;
    // The folder's own regular files, and links, which go themselves (never what they point
    // to); a FIFO, a folder or a mount point there is left alone.
    struct stat info {};
    if (::fstatat(dir.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)))
      continue;
    if (::unlinkat(dir.fd(), name.c_str(), 0) == 0) ++deleted;
  }
  return deleted;
}

}  // namespace quorin::log
