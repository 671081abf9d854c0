/*
 * Checks how list paging and command log filters decode from command arguments. value_ok and
 * value_error first parse the text to a JSON value and then turn that into a record, so the
 * messages carry no line or column and are compared whole. In object form every key may be absent,
 * but a value that is present must have the right type.
 */
#include "core/models/listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_cases.hpp"

namespace quorin {
namespace {

using testing::value_error;
using testing::value_ok;

TEST(PaginationParameters, PagesAndDefaults) {
  const PaginationParameters none = value_ok<PaginationParameters>("{}");
  EXPECT_EQ(none, PaginationParameters{});

  const PaginationParameters second = value_ok<PaginationParameters>(R"({"page":2,"page_size":null})");
  EXPECT_EQ(second.page, json::Usize{2});
  EXPECT_FALSE(second.page_size.has_value());
  EXPECT_EQ(value_ok<PaginationParameters>("[2,50]"),
            (PaginationParameters{json::Usize{2}, json::Usize{50}}));
  // 18446744073709551615 is the largest 64-bit unsigned value and must come through exactly, with
  // no detour through a double. Page 0 is also accepted at this level.
  EXPECT_EQ(value_ok<PaginationParameters>(R"({"page":0,"page_size":18446744073709551615})"),
            (PaginationParameters{json::Usize{0}, json::Usize{18446744073709551615u}}));

  // The empty array is refused although "{}" decodes: optional fields may be left out by key, not
  // by position.
  const std::vector<std::pair<std::string_view, std::string_view>> refused = {
      {R"({"page":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"page":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"page_size":"20"})", "invalid type: string \"20\", expected usize"},
      {R"({"page_size":true})", "invalid type: boolean `true`, expected usize"},
      {"[]", "invalid length 0, expected struct PaginationParameters with 2 elements"},
  };
  for (const auto& [input, message] : refused) {
    EXPECT_EQ(value_error<PaginationParameters>(input), message) << input;
  }
}

TEST(CommandLogFilters, DateTimesAreHeldInUtc) {
  EXPECT_EQ(value_ok<CommandLogFilters>("{}"), CommandLogFilters{});
  const CommandLogFilters f = value_ok<CommandLogFilters>(
      R"({"robot_id":"r","owned_robot_id":"o","status":"running","command":"teleop",
          "started_after":"2025-07-14T12:00:00+01:00","started_before":"2025-07-14 12:00:00 utc",
          "completed_after":null,"completed_before":"2025-07-14T11:00:00.5Z"})");
  // The +01:00 offset is applied on decoding, so 12:00 local time is held as 11:00Z.
  EXPECT_EQ(f.started_after, DateTime::parse_rfc3339("2025-07-14T11:00:00Z").value());
  // A space instead of "T" and a lower-case "utc" are accepted on input, and the text written back
  // uses "T" and "Z".
  EXPECT_EQ(f.started_before->to_json_text(), "2025-07-14T12:00:00Z");
  EXPECT_FALSE(f.completed_after.has_value());
  // The fraction .5 is written with three digits as .500, while the whole second above gets no
  // fraction at all.
  EXPECT_EQ(f.completed_before->to_json_text(), "2025-07-14T11:00:00.500Z");
  EXPECT_EQ(f.robot_id, "r");
  EXPECT_EQ(f.owned_robot_id, "o");
  EXPECT_EQ(f.status, "running");
  EXPECT_EQ(f.command, "teleop");

  // A bare date ends too early, whereas 30 February is well formed but out of range. An integer is
  // refused even though the message mentions a unix timestamp.
  const std::vector<std::pair<std::string_view, std::string_view>> refused = {
      {R"({"started_after":"2025-07-14"})", "premature end of input"},
      {R"({"completed_before":"2025-02-30T00:00:00Z"})", "input is out of range"},
      {R"({"started_after":170})",
       "invalid type: integer `170`, expected a formatted date and time string or a unix timestamp"},
      {R"({"status":5})", "invalid type: integer `5`, expected a string"},
      {"[null,null,null,null,null,null,null]",
       "invalid length 7, expected struct CommandLogFilters with 8 elements"},
  };
  for (const auto& [input, message] : refused) {
    EXPECT_EQ(value_error<CommandLogFilters>(input), message) << input;
  }
}

}  // namespace
}  // namespace quorin
