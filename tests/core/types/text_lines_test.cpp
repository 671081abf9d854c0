/*
 * Checks how TextLines cuts a text into lines, by collecting the lines of each table entry and
 * comparing them with the expected list.
 */
#include "core/types/text_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorin {
namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  // The lines are copied into strings so that a whole walk can be compared with a list in one
  // step.
  for (std::string_view line : TextLines(text)) lines.emplace_back(line);
  return lines;
}

TEST(TextLines, WalksEveryLineWithoutItsLineEnd) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<std::string> lines;
  };
  // A CR counts as part of the line end only when it is the last character of the line, so
  // "a\r\r\n" gives "a\r" and a CR in the middle stays.
  const Case cases[] = {
      {"an empty text has no lines", "", {}},
      {"a last line without a break", "one\ntwo", {"one", "two"}},
      {"a break at the end adds no empty line", "one\ntwo\n", {"one", "two"}},
      {"a lone break is one empty line", "\n", {""}},
      {"empty lines between", "a\n\n\r\nb", {"a", "", "", "b"}},
      {"CR LF ends", "a\r\nb\r\n", {"a", "b"}},
      {"the last line loses its CR too", "a\r\nb\r", {"a", "b"}},
      {"only one CR goes, and only at the end", "a\r\r\nb\rc", {"a\r", "b\rc"}},
      {"a text that is one CR is one empty line", "\r", {""}},
      {"white space stays", " a \t\n", {" a \t"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.text), c.lines) << c.name;
}

}  // namespace
}  // namespace quorin
