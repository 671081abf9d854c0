/*
 * Checks parse_decimal against one table of texts for an unsigned and a signed 16-bit type, then
 * on slices of a longer string. An empty optional stands for refusal in the table as well as in
 * the parser's result, so one comparison covers both accepted and refused texts.
 */
#include "core/types/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorin {
namespace {

// The range follows the target type: 32768 fits uint16_t but is one past the int16_t maximum, and
// -1 fits only the signed type. A blank or trailing character refuses the whole text instead of
// yielding the digits before it.
TEST(ParseDecimal, TakesOnlyAWholeNumberWithinTheType) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> unsigned_value;
    std::optional<std::int16_t> signed_value;
  };
  const std::vector<Case> cases = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"007", 7, 7},
      {"32767", 32767, 32767},
      {"32768", 32768, std::nullopt},
      {"65535", 65535, std::nullopt},
      {"65536", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
      {"-1", std::nullopt, -1},
      {"-32768", std::nullopt, -32768},
      {"-32769", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1x", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {"\xd9\xa1", std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT ONE is no ASCII digit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_decimal<std::uint16_t>(c.text), c.unsigned_value) << '"' << c.text << '"';
    EXPECT_EQ(parse_decimal<std::int16_t>(c.text), c.signed_value) << '"' << c.text << '"';
  }
}

TEST(ParseDecimal, ReadsOnlyTheGivenPartOfALongerText) {
  constexpr std::string_view kLine = "2025-07-14";
  EXPECT_EQ(parse_decimal<unsigned>(kLine.substr(0, 4)), 2025U);
  EXPECT_EQ(parse_decimal<unsigned>(kLine.substr(5, 2)), 7U);
  // This slice is "-07": the minus sign makes it unreadable as unsigned, though the digits alone
  // gave 7.
  EXPECT_EQ(parse_decimal<unsigned>(kLine.substr(4, 3)), std::nullopt);
}

}  // namespace
}  // namespace quorin
