#pragma once
// The file sink's log file: kept open between lines, reopened after each size rotation, each
// entry written in one write so that other writers of the same file never split a line.

#include <optional>
#include <string>
#include <string_view>

#include "services/log/rotating_log.hpp"

namespace quorin::process {

class LogFileSink {
 public:
  // Opens the file at once; a failure is printed and the sink goes on without a file until a
  // rotation becomes due.
  LogFileSink(std::string path, std::optional<std::string> prefix);

  // Rotates first when the file has reached the threshold, then appends the timestamped entry.
  // Every failure is printed on standard error; the entry is then lost.
  void write_line(std::string_view line);

 private:
  [[nodiscard]] std::optional<log::LogFile> open_or_report() const;

  std::string path_;
  std::optional<std::string> prefix_;
  std::optional<log::LogFile> file_;
};

}  // namespace quorin::process
