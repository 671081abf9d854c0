/*
 * Feeds byte strings to the splitter in chosen chunks and compares the lines it hands to a
 * callback with the expected ones. A table drives line ends, the length cap and characters broken
 * across reads, and runs through one helper that collects everything up to the final unfinished
 * line. Two further tests check that pieces of a long text remain valid UTF-8 and that a callback
 * can end the splitting early.
 */
#include "services/process/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/types/utf8.hpp"

namespace quorin::process {
namespace {

struct SplitCase {
  std::string name;
  std::vector<std::string> reads;  // what each read of the pipe gave
  std::vector<std::string> lines;  // what the reader is handed, the final line included
};

// The callback keeps accepting, so feed and finish must both report true. finish comes last
// because it hands over a line still waiting for its break, such as "two" in "one\ntwo".
std::vector<std::string> split(const std::vector<std::string>& reads) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto keep = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  for (const auto& read : reads) EXPECT_TRUE(splitter.feed(read, keep));
  EXPECT_TRUE(splitter.finish(keep));
  return lines;
}

std::string x(std::size_t n) { return std::string(n, 'x'); }

const std::string kE = "\xC3\xA9";              // U+00E9, two bytes
const std::string kSmile = "\xF0\x9F\x99\x82";  // U+1F642, four bytes

TEST(LineSplitter, CutsLinesTheSameWayHoweverTheReadsFall) {
  const std::vector<SplitCase> cases = {
      {"LF and CR LF ends, a lone CR kept", {"a\nb\r\nc\rd\n"}, {"a", "b", "c\rd"}},
      {"a last line without a break", {"one\ntwo"}, {"one", "two"}},
      {"a last line that is only a CR stays as it stands", {"one\n\r"}, {"one", "\r"}},
      {"empty lines", {"\n\r\n\n"}, {"", "", ""}},
      {"a character across a read boundary", {"caf\xC3", "\xA9\n"}, {"caf" + kE}},
      {"a CR LF across a read boundary", {"a\r", "\nb\n"}, {"a", "b"}},
      {"an over-long line capped in pieces",
       {x(3 * kMaxLineBytes + 10) + "\n"},
       {x(kMaxLineBytes), x(kMaxLineBytes), x(kMaxLineBytes), x(10)}},
      {"an over-long line without a break", {x(kMaxLineBytes + 1)}, {x(kMaxLineBytes), x(1)}},
      {"a two-byte character at the cap goes whole into the next piece",
       {x(kMaxLineBytes - 1), kE.substr(0, 1), kE.substr(1) + "y\n"},
       {x(kMaxLineBytes - 1), kE + "y"}},
      {"a four-byte character at the cap",
       {x(kMaxLineBytes - 2) + kSmile + "\n"},
       {x(kMaxLineBytes - 2), kSmile}},
      {"a CR at the cap stays with the LF that follows",
       {x(kMaxLineBytes - 1) + "\r", "\n"},
       {x(kMaxLineBytes - 1)}},
      {"bytes that are no character are cut at the cap",
       {std::string(kMaxLineBytes + 2, '\x80') + "\n"},
       {std::string(kMaxLineBytes, '\x80'), std::string(2, '\x80')}},
  };
  // Each case runs three times: with the reads as listed, joined into one read, and one byte at a
  // time. The same lines must come out, so state carried between reads cannot change a cut.
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.reads), c.lines) << c.name;
    std::string whole;
    for (const auto& read : c.reads) whole += read;
    EXPECT_EQ(split({whole}), c.lines) << c.name << " (in one read)";
    std::vector<std::string> bytes;
    for (char b : whole) bytes.emplace_back(1, b);
    EXPECT_EQ(split(bytes), c.lines) << c.name << " (a byte a read)";
  }
}

TEST(LineSplitter, PiecesOfTextStayWholeCharacters) {
  // Three-byte characters never line up with the cap: every cut falls beside one.
  std::string text;
  while (text.size() < 4 * kMaxLineBytes) text += "\xE2\x82\xAC";  // U+20AC
  for (const auto& piece : split({text + "\n"})) {
    EXPECT_LE(piece.size(), kMaxLineBytes);
    EXPECT_TRUE(utf8::is_valid(piece));
  }
}

TEST(LineSplitter, AReaderThatStopsIsHandedNothingMore) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  // The line is stored before the answer is given, so the second line is kept although its
  // callback returns false.
  auto first_two = [&](std::string_view line) {
    lines.emplace_back(line);
    return lines.size() < 2;
  };
  // feed passes the refusal on as false, and "c" is never handed over although it was in the same
  // read.
  EXPECT_FALSE(splitter.feed("a\nb\nc\n", first_two));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quorin::process
