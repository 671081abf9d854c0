#include "core/types/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quorin::utf8 {
namespace {

constexpr std::string_view R = kReplacement;

// The boundaries of the well-formed table: each line is the first or last of its kind, or the
// byte just past it.
TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\xA4\x96", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\xA4\x96"},
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      {"a\xFF"
       "b",
       "a" + std::string(R) + "b"},
      {"\xC0\xAF", std::string(R) + std::string(R)},                       // overlong '/'
      {"\xE0\x9F\xBF", std::string(R) + std::string(R) + std::string(R)},  // overlong 3-byte
      {"\xED\xA0\x80", std::string(R) + std::string(R) + std::string(R)},  // a surrogate
      {"\xF4\x90\x80\x80", std::string(R) + std::string(R) + std::string(R) + std::string(R)},
      {"\xF5\x80", std::string(R) + std::string(R)},
      {"\xE2\x82", std::string(R)},  // cut-off: one replacement for both bytes
      {"\xF0\x9F\xA4"
       "x",
       std::string(R) + "x"},
      {"\xE2\x82"
       "\xE2\x82\xAC",
       std::string(R) + "\xE2\x82\xAC"},
      {"\x80\xBF", std::string(R) + std::string(R)},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy(c.input), c.expected) << c.input;
    EXPECT_EQ(is_valid(c.input), c.input == c.expected) << c.input;
  }
}

TEST(Utf8, AppendAndDecodeRoundTripAtEveryLengthBoundary) {
  const std::uint32_t code_points[] = {0x0,    0x7F,   0x80,   0x7FF,   0x800,   0xD7FF,
                                       0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
  for (const std::uint32_t cp : code_points) {
    std::string bytes;
    append(bytes, cp);
    ASSERT_FALSE(bytes.empty());
    const Sequence s = sequence_at(bytes, 0);
    EXPECT_TRUE(s.valid) << std::hex << cp;
    EXPECT_EQ(s.length, bytes.size()) << std::hex << cp;
    EXPECT_EQ(valid_length(bytes, 0), bytes.size()) << std::hex << cp;
    EXPECT_EQ(decode(bytes), cp) << std::hex << cp;
  }
}

TEST(Utf8, ValidLengthIsZeroForAnInvalidSequenceInsideText) {
  const std::string_view text = "ok\xE2\x82\xAC\xE2\x82";
  EXPECT_EQ(valid_length(text, 0), 1u);
  EXPECT_EQ(valid_length(text, 2), 3u);
  EXPECT_EQ(valid_length(text, 5), 0u);
  EXPECT_EQ(sequence_at(text, 5).length, 2u);
  EXPECT_EQ(valid_length(text, 3), 0u);  // a continuation byte is no start
}

TEST(Utf8, TrimWhiteSpaceRemovesWhiteSpaceCodePointsAtBothEndsOnly) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"kestrova", "kestrova"},
      {" \t\n\v\f\rkestrova \r\n", "kestrova"},
      {"\xC2\x85\xC2\xA0kestrova\xE1\x9A\x80", "kestrova"},  // U+0085, U+00A0, U+1680
      {"\xE2\x80\x80\xE2\x80\x8A"
       "a b\xE2\x80\xA8\xE2\x80\xA9",
       "a b"},                                                     // U+2000, U+200A; U+2028, U+2029
      {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80x\xE3\x80\x80", "x"},  // U+202F, U+205F, U+3000
      {"\xE2\x80\x8B"
       "x\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "x\xE2\x80\x8B"},  // U+200B is no white space
      {"  caf\xC3\xA9  ", "caf\xC3\xA9"},
      {"\xA0x\xC2", "\xA0x\xC2"},  // stray bytes that only look like parts of white space stay
      {" \xE3\x80", "\xE3\x80"},   // a cut-off sequence is kept
      {"a\xC2\xA0\xC2\xA0"
       "b",
       "a\xC2\xA0\xC2\xA0"
       "b"},
      {"   ", ""},
      {"\xE3\x80\x80", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.expected) << '"' << c.input << '"';
  }
}

}  // namespace
}  // namespace quorin::utf8
