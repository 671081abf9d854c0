#include "services/process/log_file_sink.hpp"

#include "main/platform/console.hpp"

namespace quorin::process {

LogFileSink::LogFileSink(std::string path, std::optional<std::string> prefix)
    : path_(std::move(path)), prefix_(std::move(prefix)), file_(open_or_report()) {}

std::optional<log::LogFile> LogFileSink::open_or_report() const {
  auto opened = log::open_log_file(path_);
  if (!opened) {
    console::err_line("Failed to open log file " + path_ + ": " + opened.error());
    return std::nullopt;
  }
  return std::move(*opened);
}

void LogFileSink::write_line(std::string_view line) {
  if (log::log_needs_rotation(path_)) {
    if (auto rotated = log::rotate_log_file(path_); !rotated) {
      console::err_line("Failed to rotate log file " + path_ + ": " + rotated.error());
    }
    // The open file may now be a rotated one: switch to the file under the path, or to none.
    file_ = open_or_report();
  }
  const std::optional<std::string_view> prefix =
      prefix_ ? std::optional<std::string_view>(*prefix_) : std::optional<std::string_view>();
  const std::string entry = log::format_log_line(prefix, line);
  if (!file_) {
    console::err_line("Log file unavailable, dropping log line");
    return;
  }
  if (auto written = file_->write(entry); !written) {
    console::err_line("Failed to write to log file " + path_ + ": " + written.error());
  }
}

}  // namespace quorin::process
