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

}  // namespace
}  // namespace quorin::platform
