/*
 * Pins down how DateTime turns text and Unix numbers into an instant and back. Tables of cases
 * drive the parser and the three text forms, and each row runs through the same few checks, so
 * covering a new form usually means adding a row. The parse table reads its results through
 * to_json_text, so a change to the JSON form shows up there as well as in the format test. The
 * remaining tests cover millisecond conversion on both sides of 1970 and reading the system clock.
 */
#include "core/types/datetime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {
namespace {

// One expected column serves both outcomes, since an error text can't be mistaken for a date. The
// views point at string literals, which outlive the table.
struct ParseCase {
  std::string_view input;
  std::string_view expected;  // the JSON form of the value read, or the error text
};

TEST(DateTimeParse, AcceptsTheLenientFormsAndConvertsToUtc) {
  // A numeric offset is subtracted to reach UTC: 07:00:09-02:30 becomes 07:00:09 plus 2:30, which
  // is 09:30:09. The sign may also be U+2212, which takes three bytes in UTF-8, so it can't be
  // matched as a single char. Text that stops too soon and text with a wrong character give
  // different errors: "+02" lacks its minutes, while "+2:00" has a colon where a digit belongs.
  // The year limit applies after conversion, so 0000-01-01T00:00:00+00:01 is refused because it
  // falls a minute before year 0.
  const std::vector<ParseCase> cases = {
      {"2025-07-14T09:30:09Z", "2025-07-14T09:30:09Z"},
      {"2025-07-14t09:30:09z", "2025-07-14T09:30:09Z"},
      {"2025-07-14 09:30:09Z", "2025-07-14T09:30:09Z"},
      {"2025-07-14T09:30:09.25Z", "2025-07-14T09:30:09.250Z"},
      {"2025-07-14T09:30:09.000001Z", "2025-07-14T09:30:09.000001Z"},
      {"2025-07-14T09:30:09.0000001Z", "2025-07-14T09:30:09.000000100Z"},
      {"2025-07-14T09:30:09.000Z", "2025-07-14T09:30:09Z"},
      // Digits below a nanosecond are dropped, not rounded.
      {"2025-07-14T09:30:09.1234567899Z", "2025-07-14T09:30:09.123456789Z"},
      {"2025-07-14T11:30:09+02:00", "2025-07-14T09:30:09Z"},
      {"2025-07-14T11:30:09+0200", "2025-07-14T09:30:09Z"},
      {"2025-07-14T07:00:09-02:30", "2025-07-14T09:30:09Z"},
      {"2025-07-14T07:00:09\u221202:30", "2025-07-14T09:30:09Z"},
      {"2025-07-14T07:00:09\u22120230", "2025-07-14T09:30:09Z"},
      {"2025-07-14T09:30:09 UTC", "2025-07-14T09:30:09Z"},
      {"2025-07-14T09:30:09uTc", "2025-07-14T09:30:09Z"},
      {"2025-07-14T09:30:09 \t+00:00 \n", "2025-07-14T09:30:09Z"},
      {"2025-07-15T00:30:00+01:00", "2025-07-14T23:30:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2025-01-01T00:00:00+23:59", "2024-12-31T00:01:00Z"},
      // A leap second counts as POSIX time counts it: the first second of the next minute.
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.500Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},

      {"", "premature end of input"},
      {"2025-07-14", "premature end of input"},
      {"2025-07-14T09:30", "premature end of input"},
      {"2025-07-14T09:30:09", "premature end of input"},
      {"2025-07-14T09:30:09.", "premature end of input"},
      {"2025-07-14T09:30:09+02", "premature end of input"},
      {"2025-07-14T09:30:09+02:", "premature end of input"},
      {"2025-07-14T09:30:09UT", "premature end of input"},
      {"2025-07-14T09:30:09   ", "premature end of input"},
      {"2025-7-14T09:30:09Z", "input contains invalid characters"},
      {"2025/07/14T09:30:09Z", "input contains invalid characters"},
      {"2025-07-14X09:30:09Z", "input contains invalid characters"},
      {"2025-07-14T09:30:09.Z", "input contains invalid characters"},
      {"2025-07-14T09:30:09X", "input contains invalid characters"},
      {"2025-07-14T09:30:09UTX", "input contains invalid characters"},
      {"2025-07-14T09:30:09+2:00", "input contains invalid characters"},
      {" 2025-07-14T09:30:09Z", "input contains invalid characters"},
      {"2025-07-14T09:30:09Zx", "trailing input"},
      {"2025-07-14T09:30:09+02:00 x", "trailing input"},
      {"2025-13-01T00:00:00Z", "input is out of range"},
      {"2025-00-01T00:00:00Z", "input is out of range"},
      {"2025-01-32T00:00:00Z", "input is out of range"},
      {"2025-02-30T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2025-07-14T24:00:00Z", "input is out of range"},
      {"2025-07-14T09:60:00Z", "input is out of range"},
      {"2025-07-14T09:30:61Z", "input is out of range"},
      {"2025-07-14T09:30:09+24:00", "input is out of range"},
      {"2025-07-14T09:30:09+02:60", "input is out of range"},
      // The text forms have four-digit years: an instant outside them is refused, not wrapped.
      {"0000-01-01T00:00:00+00:01", "no possible date and time matching input"},
      {"9999-12-31T23:59:59-00:01", "no possible date and time matching input"},
      {"9999-12-31T23:59:60Z", "no possible date and time matching input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    const auto parsed = DateTime::parse_rfc3339(c.input);
    // Folding value and error into one string means a wrongly accepted input fails with the date
    // that was read from it.
    const std::string got = parsed ? parsed->to_json_text() : parsed.error();
    EXPECT_EQ(got, c.expected);
  }
}

// The nanoseconds count forward from the seconds, before 1970 too.
struct FormatCase {
  std::int64_t seconds;
  std::uint32_t nanos;
  std::string_view json;
  std::string_view db;
  std::string_view log;
};

TEST(DateTimeFormat, WritesTheFractionTheValueNeeds) {
  constexpr std::int64_t kJuly14 = 1752485409;  // 2025-07-14T09:30:09Z
  // The JSON and database forms take no fraction or 3, 6 or 9 digits, the shortest that loses
  // nothing: 1'000 ns gives .000001, but 100 ns needs all nine. The log form has three digits in
  // each row and cuts off the rest, so 999'999'999 ns stays .999 and does not roll into the next
  // second.
  const std::vector<FormatCase> cases = {
      {kJuly14, 0, "2025-07-14T09:30:09Z", "2025-07-14T09:30:09+00:00", "2025-07-14 09:30:09.000"},
      {kJuly14, 250'000'000, "2025-07-14T09:30:09.250Z", "2025-07-14T09:30:09.250+00:00",
       "2025-07-14 09:30:09.250"},
      {kJuly14, 1'000, "2025-07-14T09:30:09.000001Z", "2025-07-14T09:30:09.000001+00:00",
       "2025-07-14 09:30:09.000"},
      {kJuly14, 100, "2025-07-14T09:30:09.000000100Z", "2025-07-14T09:30:09.000000100+00:00",
       "2025-07-14 09:30:09.000"},
      {kJuly14, 999'999'999, "2025-07-14T09:30:09.999999999Z", "2025-07-14T09:30:09.999999999+00:00",
       "2025-07-14 09:30:09.999"},
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00", "1970-01-01 00:00:00.000"},
      {-1, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59+00:00", "1969-12-31 23:59:59.000"},
  };
  for (const auto& c : cases) {
    const DateTime t = DateTime::from_unix(c.seconds, c.nanos);
    EXPECT_EQ(t.to_json_text(), c.json);
    EXPECT_EQ(t.to_db_text(), c.db);
    EXPECT_EQ(t.to_log_text(), c.log);
    // Both written forms read back as the same instant.
    EXPECT_EQ(DateTime::parse_rfc3339(t.to_json_text()).value(), t);
    // This goes through the numeric offset, the line above through Z. The log form is not read
    // back, as it has no zone and loses what is below a millisecond.
    EXPECT_EQ(DateTime::parse_rfc3339(t.to_db_text()).value(), t);
  }
}

// Negative values need rounding down, not towards zero: -1001 ms is -2 s plus 999 ms, and -2000 +
// 999 gives -1001 again.
TEST(DateTimeUnix, MillisecondsRoundTripAcrossTheEpoch) {
  for (const std::int64_t ms :
       {std::int64_t{0}, std::int64_t{1752485409250}, std::int64_t{-1}, std::int64_t{-1001}}) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(DateTime::from_unix_millis(ms).unix_millis(), ms);
  }
  const DateTime before = DateTime::from_unix_millis(-1);
  EXPECT_EQ(before.unix_seconds(), -1);
  EXPECT_EQ(before.nanos(), 999'000'000u);
  // Surplus nanoseconds carry into the seconds.
  EXPECT_EQ(DateTime::from_unix(10, 1'500'000'000), DateTime::from_unix(11, 500'000'000));
  // With equal seconds, the nanoseconds decide the order.
  EXPECT_LT(DateTime::from_unix(10, 1), DateTime::from_unix(10, 2));
}

TEST(DateTimeNow, IsTheSystemClockInUtc) {
  const auto before = std::chrono::system_clock::now();
  const DateTime t = DateTime::now();
  const auto after = std::chrono::system_clock::now();
  // Both bounds are cut to milliseconds like the value they are compared with; a finer lower bound
  // could lie above a correct reading taken within the same millisecond.
  const auto ms = [](auto tp) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
  };
  EXPECT_GE(t.unix_millis(), ms(before));
  EXPECT_LE(t.unix_millis(), ms(after));
  EXPECT_LT(t.nanos(), 1'000'000'000u);
}

}  // namespace
}  // namespace quorin
