#pragma once
// The file sink's log file: kept open between lines, reopened after each size rotation. The
// lines of one read go out together, in one write of whole entries, so other writers of the
// same file never split a line and a busy child costs one write per read, not per line.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "services/log_files/rotating_log.hpp"

namespace quorin::process {

class LogFileSink {
 public:
  // Opens the file at once; a failure is printed and the sink goes on without a file until a
  // rotation becomes due.
  LogFileSink(std::string path, std::optional<std::string> prefix);

  // Appends one timestamped entry per line, rotating first whenever the file has reached the
  // threshold, as each entry is reached. Every failure is printed on standard error; the
  // entries concerned are then lost.
  void write_lines(std::span<const std::string_view> lines);

 private:
  [[nodiscard]] std::optional<log::LogFile> open_or_report() const;
  // The file's size under the path, or none when there is no such file.
  [[nodiscard]] std::optional<std::uint64_t> size_on_disk() const;
  void flush(std::string& pending);

  std::string path_;
  std::optional<std::string> prefix_;
  std::optional<log::LogFile> file_;
};

}  // namespace quorin::process
