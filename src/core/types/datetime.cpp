/*
 * Turns a UTC instant, held as whole Unix seconds plus a nanosecond part, into text and back.
 * Writing floors the seconds to a day number and a time of day, converts the day to a calendar
 * date, then appends fraction and offset. Reading moves one cursor from left to right, returns at
 * the first error, and only then turns the date into a day count and subtracts the offset. The
 * reader and the clock and millisecond factories all finish in from_unix, which keeps the
 * nanosecond part below one second.
 */
#include "core/types/datetime.hpp"

#include <array>
#include <chrono>
#include <cstdio>

namespace quorin {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date; valid for any year that fits.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to get a floor: year -1
  // gives era -1 and yoe 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil civil_from_days(std::int64_t z) {
  // The inverse of days_from_civil: the same shift puts day 0 on 0000-03-01, and 146097 is the
  // number of days in 400 years.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year. The last term
  // matters on the era's final day: 146096 - 100 + 4 - 1 = 145999, which gives 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index with March as 0. Day 306 gives 1532 / 153 = 10, which is January, and the next
  // line makes it day 306 - 306 + 1 = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{y + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, since it indexes the table unchecked; the reader checks the month's range
  // before calling.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The text forms carry four-digit years, so the reader keeps every value it produces within
// them; otherwise a stored value could not be read back.
constexpr std::int64_t kFirstSecond = days_from_civil(0, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kLastSecond = days_from_civil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

// Rounds toward negative infinity, where plain division rounds toward zero. Second -1 divided by
// 86400 gives day -1, leaving 86399 seconds, so it prints as 23:59:59 on 1969-12-31 instead of a
// negative time of day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) {
    --q;
  }
  return q;
}

// "YYYY-MM-DD" + separator + "HH:MM:SS", then nothing: the callers add fraction and offset.
std::string format_seconds(std::int64_t seconds, char separator) {
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t secs_of_day = seconds - days * kSecondsPerDay;
  const Civil c = civil_from_days(days);
  const auto hour = static_cast<int>(secs_of_day / 3600);
  const auto minute = static_cast<int>(secs_of_day / 60 % 60);
  const auto second = static_cast<int>(secs_of_day % 60);

  std::array<char, 64> buf{};
  int n = 0;
  if (c.year >= 0 && c.year <= 9999) {
    n = std::snprintf(buf.data(), buf.size(), "%04lld", static_cast<long long>(c.year));
  } else {
    // ISO 8601 expanded years; only reachable through from_unix with extreme values.
    n = std::snprintf(buf.data(), buf.size(), "%c%04lld", c.year < 0 ? '-' : '+',
                      static_cast<long long>(c.year < 0 ? -c.year : c.year));
  }
  // Continues at n, the length of the year just written, because an expanded year is longer than
  // four characters.
  std::snprintf(buf.data() + n, buf.size() - static_cast<std::size_t>(n), "-%02u-%02u%c%02d:%02d:%02d",
                c.month, c.day, separator, hour, minute, second);
  return std::string(buf.data());
}

std::string format_fraction(std::uint32_t nanos) {
  std::array<char, 16> buf{};
  if (nanos == 0) {
    return {};
  }
  // Picks the shortest of three widths that loses nothing: 250,000,000 gives ".250", while 1,500
  // is no whole number of microseconds and gives ".000001500".
  if (nanos % 1'000'000 == 0) {
    std::snprintf(buf.data(), buf.size(), ".%03u", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    std::snprintf(buf.data(), buf.size(), ".%06u", nanos / 1'000);
  } else {
    std::snprintf(buf.data(), buf.size(), ".%09u", nanos);
  }
  return std::string(buf.data());
}

constexpr std::string_view kPremature = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kImpossible = "no possible date and time matching input";
constexpr std::string_view kUnicodeMinus = "\u2212";

// These helpers compare plain ASCII values, so the locale has no influence and bytes outside ASCII
// match nothing.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A forward-only cursor over text it does not own, so the text must outlive it. peek reads without
// a bounds check; callers test at_end first.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] char peek() const { return text_[pos_]; }
  void advance(std::size_t n = 1) { pos_ += n; }
  [[nodiscard]] std::string_view rest() const { return text_.substr(pos_); }

  // Exactly `width` digits.
  [[nodiscard]] Expected<unsigned> digits(int width) {
    unsigned value = 0;
    for (int i = 0; i < width; ++i) {
      if (at_end()) {
        return err(std::string(kPremature));
      }
      if (!is_digit(peek())) {
        return err(std::string(kInvalid));
      }
      value = value * 10 + static_cast<unsigned>(peek() - '0');
      advance();
    }
    return value;
  }

  [[nodiscard]] Status expect(char c) {
    if (at_end()) {
      return err(std::string(kPremature));
    }
    if (peek() != c) {
      return err(std::string(kInvalid));
    }
    advance();
    return {};
  }

  // A component read and checked against its range as soon as it stands complete.
  [[nodiscard]] Expected<unsigned> component(int width, unsigned min, unsigned max) {
    auto v = digits(width);
    // A digit error takes precedence; the range is looked at only once all digits are read. Month
    // "13" is out of range, but "1x" is an invalid character.
    if (v.ok() && (*v < min || *v > max)) {
      return err(std::string(kOutOfRange));
    }
    return v;
  }

  void skip_space() {
    while (!at_end() && is_space(peek())) {
      advance();
    }
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Offset east of UTC, in seconds.
Expected<std::int64_t> read_offset(Reader& r) {
  if (r.at_end()) {
    return err(std::string(kPremature));
  }
  const char c = r.peek();
  if (c == 'Z' || c == 'z') {
    r.advance();
    return std::int64_t{0};
  }
  if (c == 'U' || c == 'u') {
    r.advance();
    // The first letter is already consumed; the other two must follow, in either case, so "UTC"
    // and "utc" both mean offset 0.
    for (const char want : {'t', 'c'}) {
      if (r.at_end()) {
        return err(std::string(kPremature));
      }
      if (lower(r.peek()) != want) {
        return err(std::string(kInvalid));
      }
      r.advance();
    }
    return std::int64_t{0};
  }
  int sign = 1;
  if (c == '+') {
    r.advance();
  } else if (c == '-') {
    sign = -1;
    r.advance();
  } else if (r.rest().starts_with(kUnicodeMinus)) {
    sign = -1;
    // The Unicode minus takes several bytes in UTF-8, so the cursor moves by its whole size and
    // not by one.
    r.advance(kUnicodeMinus.size());
  } else {
    return err(std::string(kInvalid));
  }
  auto hours = r.component(2, 0, 23);
  if (!hours) {
    return std::move(hours).take_error();
  }
  // The colon is optional: "+05:30" and "+0530" both give 19800 seconds.
  if (!r.at_end() && r.peek() == ':') {
    r.advance();
  }
  auto minutes = r.component(2, 0, 59);
  if (!minutes) {
    return std::move(minutes).take_error();
  }
  // The cast to a signed type comes before the sign is applied; negating the unsigned sum would
  // wrap. "-01:30" gives -5400.
  return sign * static_cast<std::int64_t>(*hours * 3600 + *minutes * 60);
}

}  // namespace

DateTime DateTime::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Flooring keeps the remainder non-negative for a clock before 1970, as the unsigned nanosecond
  // argument requires.
  const std::int64_t seconds = floor_div(ns, kNanosPerSecond);
  return from_unix(seconds, static_cast<std::uint32_t>(ns - seconds * kNanosPerSecond));
}

DateTime DateTime::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  DateTime t;
  // Whole seconds inside nanos are carried over: 5 s with 1,500,000,000 ns is stored as 6 s and
  // 500,000,000 ns. Comparison goes by seconds and then nanos, so one instant must have just one
  // representation.
  t.seconds_ = seconds + nanos / kNanosPerSecond;
  t.nanos_ = nanos % kNanosPerSecond;
  return t;
}

DateTime DateTime::from_unix_millis(std::int64_t millis) {
  // -1 ms becomes second -1 plus 999 ms; unix_millis reverses this as -1000 + 999.
  const std::int64_t seconds = floor_div(millis, 1000);
  return from_unix(seconds, static_cast<std::uint32_t>(millis - seconds * 1000) * 1'000'000u);
}

std::int64_t DateTime::unix_millis() const { return seconds_ * 1000 + nanos_ / 1'000'000; }

std::string DateTime::to_json_text() const {
  return format_seconds(seconds_, 'T') + format_fraction(nanos_) + "Z";
}

std::string DateTime::to_db_text() const {
  return format_seconds(seconds_, 'T') + format_fraction(nanos_) + "+00:00";
}

std::string DateTime::to_log_text() const {
  std::array<char, 8> ms{};
  // Cuts rather than rounds, so 999,999,999 ns prints as ".999" and never carries into the seconds
  // already formatted.
  std::snprintf(ms.data(), ms.size(), ".%03u", nanos_ / 1'000'000);
  return format_seconds(seconds_, ' ') + ms.data();
}

Expected<DateTime> DateTime::parse_rfc3339(std::string_view text) {
  Reader r(text);
  auto year = r.digits(4);
  if (!year) {
    return std::move(year).take_error();
  }
  if (auto s = r.expect('-'); !s) {
    return std::move(s).take_error();
  }
  auto month = r.component(2, 1, 12);
  if (!month) {
    return std::move(month).take_error();
  }
  if (auto s = r.expect('-'); !s) {
    return std::move(s).take_error();
  }
  auto day = r.component(2, 1, 31);
  if (!day) {
    return std::move(day).take_error();
  }
  if (r.at_end()) {
    return err(std::string(kPremature));
  }
  if (const char sep = r.peek(); sep != 'T' && sep != 't' && sep != ' ') {
    return err(std::string(kInvalid));
  }
  r.advance();
  auto hour = r.component(2, 0, 23);
  if (!hour) {
    return std::move(hour).take_error();
  }
  if (auto s = r.expect(':'); !s) {
    return std::move(s).take_error();
  }
  auto minute = r.component(2, 0, 59);
  if (!minute) {
    return std::move(minute).take_error();
  }
  if (auto s = r.expect(':'); !s) {
    return std::move(s).take_error();
  }
  // 60 is a leap second; it is counted as POSIX time counts it, as the first second of the
  // next minute, since a Unix-time value has no place of its own for it.
  auto second = r.component(2, 0, 60);
  if (!second) {
    return std::move(second).take_error();
  }

  std::uint32_t nanos = 0;
  if (!r.at_end() && r.peek() == '.') {
    r.advance();
    if (r.at_end()) {
      return err(std::string(kPremature));
    }
    if (!is_digit(r.peek())) {
      return err(std::string(kInvalid));
    }
    // Digits past the ninth are below the resolution kept and are dropped.
    std::uint32_t scale = 100'000'000;
    // Each digit is worth a tenth of the one before: ".25" adds 200,000,000 and 50,000,000. After
    // the ninth digit scale is 0, so further digits are consumed but add nothing.
    while (!r.at_end() && is_digit(r.peek())) {
      nanos += static_cast<std::uint32_t>(r.peek() - '0') * scale;
      scale /= 10;
      r.advance();
    }
  }

  r.skip_space();
  // The offset is mandatory: a text that ends after the seconds or fraction fails here as
  // premature. Blanks are allowed before and after it.
  auto offset = read_offset(r);
  if (!offset) {
    return std::move(offset).take_error();
  }
  r.skip_space();
  if (!r.at_end()) {
    return err(std::string(kTrailing));
  }

  // The month's length is checked only after the whole text has been read, so a 30 February
  // followed by stray text reports the stray text first.
  if (*day > days_in_month(*year, *month)) {
    return err(std::string(kOutOfRange));
  }
  const std::int64_t local = days_from_civil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 +
                             *minute * 60 + static_cast<std::int64_t>(*second);
  // Local time is ahead of UTC for an eastern offset, hence the subtraction: 09:30 at +02:00 is
  // 07:30 UTC.
  const std::int64_t utc = local - *offset;
  // The offset or a leap second can push a valid date over the edge: 0000-01-01T00:00:00+01:00
  // falls in year -1, and 9999-12-31T23:59:60Z is one second past the last.
  if (utc < kFirstSecond || utc > kLastSecond) {
    return err(std::string(kImpossible));
  }
  return from_unix(utc, nanos);
}

}  // namespace quorin
