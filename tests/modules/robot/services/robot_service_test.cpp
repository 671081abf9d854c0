#include "modules/robot/services/robot_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorin::robot_service {
namespace {

TEST(TrimUnicodeWhiteSpace, RemovesWhiteSpaceCodePointsAtBothEndsOnly) {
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
    EXPECT_EQ(trim_unicode_white_space(c.input), c.expected) << '"' << c.input << '"';
  }
}

}  // namespace
}  // namespace quorin::robot_service
