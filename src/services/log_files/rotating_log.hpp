#pragma once
// The program's one writer of text logs: timestamped lines appended to a named file, rotated by
// size first (file -> file.1 -> ... -> file.N), and the readers behind the log commands.
//
// Settings come from the environment at every use: KESTROVA_LOG_MAX_BYTES (threshold, default
// 5 MiB) and KESTROVA_LOG_MAX_FILES (rotated files kept, default 5, 0 = never rotate).
// Several threads (or processes) may append to one file at once: every line reaches the file
// whole, in one write, and a file is rotated once however many writers find it full.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/whole_file.hpp"
#include "core/result.hpp"

namespace quorin::log {

inline constexpr std::uint64_t kDefaultMaxBytes = 5 * 1024 * 1024;
inline constexpr std::uint64_t kDefaultMaxFiles = 5;
// Rotation looks at every index up to the file count, so a huge count would stall every
// rotation; larger values are taken as this.
inline constexpr std::uint64_t kMaxFilesLimit = 1000;

// An optional "+" and at least one decimal digit, nothing else, within 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_log_setting(std::string_view text);
// KESTROVA_LOG_MAX_BYTES: unset, unparsable or 0 gives kDefaultMaxBytes.
[[nodiscard]] std::uint64_t log_max_bytes();
// KESTROVA_LOG_MAX_FILES: unset or unparsable gives kDefaultMaxFiles; at most kMaxFilesLimit.
[[nodiscard]] std::uint64_t log_max_files();

// The current UTC time as "2026-02-26 09:05:03.007".
[[nodiscard]] std::string log_timestamp();
// One whole line: timestamp, " [prefix] " (or one space), text, "\n".
[[nodiscard]] std::string format_log_line(std::optional<std::string_view> prefix, std::string_view text);

// A log file open for appending; closed when dropped.
class LogFile {
 public:
  explicit LogFile(int fd) noexcept : fd_(fd) {}
  LogFile(LogFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  [[nodiscard]] int fd() const { return fd_; }
  // Writes all bytes in one append; the error is the system's text.
  [[nodiscard]] Status write(std::string_view bytes) const;

 private:
  int fd_ = -1;
};

// Every log lives in a log folder (the path's parent), below the folder above it, its root: the
// log folder and the log are opened below that root as the kernel resolves them there, so that a
// symbolic link, a FIFO or a mount point in the log folder's place or the log's is refused with
// an error naming it, never followed or waited on; the root itself may be a link. The log
// folders, and the logs that append_log_line writes, are kept open by the process between
// lines.

// Creates the root and the log folder when missing ("Failed to create log directory: ...") and
// opens the file for appending, creating it ("Failed to open log file: ...").
[[nodiscard]] Expected<LogFile> open_log_file(const std::filesystem::path& path);
// Makes the log folder `folder` below its root, as open_log_file would.
[[nodiscard]] Status make_log_folder(const std::filesystem::path& folder);
// The size of the file that the log's name holds now.
[[nodiscard]] Expected<std::uint64_t> log_file_size(const std::filesystem::path& path);
// path.N is deleted, path.(i-1) renamed to path.i for i = N..2, path renamed to path.1.
// Missing files are skipped; the first failure ends the rotation.
[[nodiscard]] Status rotate_log_file(const std::filesystem::path& path);
// The path's text, ".", index.
[[nodiscard]] std::filesystem::path rotated_log_path(const std::filesystem::path& path, std::uint64_t index);

// Rotates when needed, then appends the line. Never fails: every failure is one line on
// standard error, and the work being logged goes on. A relative path is relative to the
// working folder.
void append_log_line(const std::filesystem::path& path, std::optional<std::string_view> prefix,
                     std::string_view text);

// The log of what the program did on a robot (its link, its calibrations), in app_log_dir().
inline constexpr std::string_view kRobotActionsLog = "robot-actions.log";

// The folder of the application's own logs: the application data folder's "logs", else the
// working folder's "logs" ("Failed to resolve cwd: ..."); not created.
[[nodiscard]] Expected<std::filesystem::path> app_log_dir();
// Appends through append_log_line to file_name in app_log_dir(), creating the folder
// ("Failed to create log dir: ..."). Used for kRobotActionsLog.
[[nodiscard]] Status append_app_log(std::string_view file_name, std::optional<std::string_view> prefix,
                                    std::string_view text);

// The last count lines of the file, oldest first, without their "\n" or "\r\n". A count of 0
// or a missing file gives none. Bytes that are not UTF-8 become U+FFFD, so one bad byte never
// hides a whole page of log. Errors: "Failed to open log file: ...", "Failed to read log file: ...".
[[nodiscard]] Expected<std::vector<std::string>> read_log_tail(const std::filesystem::path& path,
                                                               std::size_t count);

// The names in the log folder `folder` (opened as a log folder is, into `opened`); none for a
// folder that is not there.
[[nodiscard]] Expected<std::vector<std::string>> log_folder_entries(const std::filesystem::path& folder,
                                                                    platform::OpenFolder& opened);

// Deletes the regular files of the folder (not its sub-folders, links, FIFOs or mount points)
// whose name ends in ".log" or holds ".log."; answers how many went. A missing folder gives 0;
// a file that cannot be deleted is skipped and not counted.
[[nodiscard]] Expected<std::uint64_t> clear_log_files(const std::filesystem::path& folder);

}  // namespace quorin::log
