#include "core/platform/console.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorin::platform {
namespace {

// Outside text is shown up to 256 characters; a longer one is cut between characters and marked
// with its whole length, and the part that is shown is escaped.
TEST(ShownOutsideText, IsCutAfterItsShownCharactersAndEscaped) {
  const std::string e_acute = "\xC3\xA9";  // two bytes, one character
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += e_acute;
  std::string wide_shown;
  for (int i = 0; i < 256; ++i) wide_shown += e_acute;
  const struct {
    std::string text;
    std::string shortened;
  } cases[] = {
      {"", ""},
      {std::string(256, 'n'), std::string(256, 'n')},
      {std::string(257, 'n'), std::string(256, 'n') + " ... [cut, 257 bytes in all]"},
      {std::string(70000, 'n'), std::string(256, 'n') + " ... [cut, 70000 bytes in all]"},
      {wide, wide_shown + " ... [cut, 600 bytes in all]"},
      {std::string(255, 'n') + e_acute + "x",
       std::string(255, 'n') + e_acute + " ... [cut, 258 bytes in all]"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortened(c.text), c.shortened) << c.text.size() << " bytes";

  EXPECT_EQ(escaped("arm\nforged\\"), "arm\\nforged\\\\");
  EXPECT_EQ(escaped(std::string(300, '\n')), [] {
    std::string shown;
    for (int i = 0; i < 256; ++i) shown += "\\n";
    return shown;
  }() + " ... [cut, 300 bytes in all]");
}

TEST(ShownOutsideText, EscapedLeavesNothingThatEndsALineOrMovesTheCursor) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"\x1b[2J\rPID 4242 captured", "\\x1b[2J\\rPID 4242 captured"},
      {"arm\xc2\x85next", "arm\\u0085next"},  // NEL
      {"arm\xc2\x9b"
       "31m",
       "arm\\u009b31m"},  // C1 CSI
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a\\u2028b\\u2029c"},                                           // line and paragraph separators
      {"bad\xff\xc2", "bad\\xff\\xc2"},                                // not UTF-8, and a cut sequence
      {"\xe0\x80\xaf\xed\xa0\x80", "\\xe0\\x80\\xaf\\xed\\xa0\\x80"},  // overlong, surrogate
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa4\x96", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa4\x96"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace quorin::platform
