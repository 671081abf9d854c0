#include "services/process/log_file_sink.hpp"

#include <sys/stat.h>

#include "core/platform/console.hpp"

namespace quorin::process {

LogFileSink::LogFileSink(std::string path, std::optional<std::string> prefix)
    : path_(std::move(path)), prefix_(std::move(prefix)), file_(open_or_report()) {}

std::optional<log::LogFile> LogFileSink::open_or_report() const {
  auto opened = log::open_log_file(path_);
  if (!opened) {
    platform::err_line("Failed to open log file " + path_ + ": " + opened.error());
    return std::nullopt;
  }
  return std::move(*opened);
}

std::optional<std::uint64_t> LogFileSink::size_on_disk() const {
  auto size = log::log_file_size(path_);
  if (!size) return std::nullopt;
  return *size;
}

void LogFileSink::flush(std::string& pending) {
  if (pending.empty()) return;
  if (file_) {
    if (auto written = file_->write(pending); !written) {
      platform::err_line("Failed to write to log file " + path_ + ": " + written.error());
    }
  }
  pending.clear();
}

void LogFileSink::write_lines(std::span<const std::string_view> lines) {
  const std::uint64_t threshold = log::log_max_bytes();
  // The size is read once per call and then counted on: within one call only this sink writes
  // between two looks at the file, so each rotation still falls before the entry that reaches it.
  std::optional<std::uint64_t> size = size_on_disk();
  // The lines of one call arrived together and go out in one write: they share one timestamp,
  // and the entry's head (timestamp and prefix, in the common log format) is made once.
  const std::optional<std::string_view> prefix =
      prefix_ ? std::optional<std::string_view>(*prefix_) : std::optional<std::string_view>();
  std::string head = log::format_log_line(prefix, "");
  head.pop_back();  // its "\n"
  std::size_t total = 0;
  for (std::string_view line : lines) total += head.size() + line.size() + 1;
  std::string pending;
  pending.reserve(total);
  for (std::string_view line : lines) {
    if (size && *size >= threshold) {
      flush(pending);
      if (auto rotated = log::rotate_log_file(path_); !rotated) {
        platform::err_line("Failed to rotate log file " + path_ + ": " + rotated.error());
      }
      // The open file may now be a rotated one: switch to the file under the path, or to none.
      file_ = open_or_report();
      size = size_on_disk();
    }
    if (!file_) {
      platform::err_line("Log file unavailable, dropping log line");
      continue;
    }
    pending.append(head).append(line).push_back('\n');
    if (size) *size += head.size() + line.size() + 1;
  }
  flush(pending);
}

}  // namespace quorin::process
