#pragma once
// UTC date-times with nanosecond resolution, and their text forms.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorin {

class DateTime {
 public:
  DateTime() = default;  // the Unix epoch

  [[nodiscard]] static DateTime now();
  [[nodiscard]] static DateTime from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
  [[nodiscard]] static DateTime from_unix_millis(std::int64_t millis);

  [[nodiscard]] std::int64_t unix_seconds() const { return seconds_; }
  [[nodiscard]] std::uint32_t nanos() const { return nanos_; }
  [[nodiscard]] std::int64_t unix_millis() const;

  // 2025-07-14T09:30:09.250Z; the fraction has 0, 3, 6 or 9 digits as the value needs.
  [[nodiscard]] std::string to_json_text() const;
  // The stored form: 2025-07-14T09:30:09.250+00:00, same fraction rule.
  [[nodiscard]] std::string to_db_text() const;
  // Log-line form: 2025-07-14 09:30:09.250, always three digits of milliseconds.
  [[nodiscard]] std::string to_log_text() const;

  // The lenient RFC 3339 reader. Errors are the bare texts "premature end of input",
  // "input contains invalid characters", "trailing input", "input is out of range",
  // "no possible date and time matching input".
  [[nodiscard]] static Expected<DateTime> parse_rfc3339(std::string_view text);

  friend auto operator<=>(const DateTime&, const DateTime&) = default;
  friend bool operator==(const DateTime&, const DateTime&) = default;

 private:
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace quorin
