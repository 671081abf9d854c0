/*
 * Feeds JSON text to parse and checks what comes back: a Value, or an error string that ends in a
 * line and a column. Columns count the bytes consumed on the current line, and a newline starts
 * the next line at column 0, so a position tells how far the reader got. Success is asserted
 * before a result is dereferenced, and failure before its error is compared. The tests share no
 * state.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/json.hpp"

namespace quorin::json {
namespace {

struct Fault {
  std::string text;
  std::string message;
};

TEST(JsonParse, ReaderFaultsCarryTheirTextAndWhereTheReaderStopped) {
  // A wrong byte is counted in the column: in {"a" 1} the 1 stands where a colon is due and is the
  // sixth byte, hence column 6. Input that ends early gives the bytes read, so [1,2 stops at
  // column 4. Invalid UTF-8 shows only once the string is closed, so a lone ff byte between quotes
  // gives column 3, not 2.
  const Fault cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"{}}", "trailing characters at line 1 column 3"},
      {"1 x", "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
}

TEST(JsonParse, NumbersTakeTheKindTheirSpellingAndRangeGive) {
  struct Case {
    std::string text;
    Value expected;
  };
  // Without a point or exponent, a number stays an integer while it fits 64 bits;
  // 18446744073709551616 is one too large and becomes a Float. A point or exponent makes a Float
  // even of a whole number, as with 3e1. Underflow is accepted as 0.0, whereas overflow such as
  // 1e400 is an error.
  const Case cases[] = {
      {"0", Value(0)},
      {"-1", Value(-1)},
      {"18446744073709551615", Value(18446744073709551615ull)},
      {"-9223372036854775808", Value(static_cast<long long>(-9223372036854775807LL - 1))},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"30.0", Value(30.0)},
      {"3e1", Value(30.0)},
      {"3E+1", Value(30.0)},
      {"-2.5e-3", Value(-0.0025)},
      {"1e-400", Value(0.0)},
      {"5e-324", Value(5e-324)},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
    EXPECT_EQ(parsed->kind(), c.expected.kind()) << c.text;
  }
}

TEST(JsonParse, ReadsNestedValuesStringsAndKeepsTheLastDuplicateKey) {
  // The escapes d83d and de00 join into one code point, 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600,
  // stored as f0 9f 98 80. The é comes once escaped and once raw, and both must yield c3 a9.
  auto parsed = parse(
      " {\"b\": [true, false, null], \"a\": 1, \"a\": \"two\",\r\n\t\"s\": "
      "\"\\u00e9\\ud83d\\ude00\\\"\\/\\b\\f\\n\\r\\t\\\\é\"} ");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const Value expected(Object{
      {"a", Value("two")},
      {"b", Value(Array{Value(true), Value(false), Value()})},
      {"s", Value("\xc3\xa9\xf0\x9f\x98\x80\"/\b\f\n\r\t\\\xc3\xa9")},
  });
  EXPECT_EQ(*parsed, expected);
}

TEST(JsonParse, NestingStopsAt127LevelsWithoutExhaustingTheStack) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(127)).ok());

  // The brackets balance, so depth alone causes the refusal, at the 128th opening bracket and
  // before a closing one is read.
  auto too_deep = parse(nested(128));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 128");

  std::string hostile;
  // Each round adds six bytes and opens two levels. After 63 rounds 126 levels are open; the next
  // brace is the 127th and the bracket behind it the 128th, at byte 64 * 6 = 384.
  for (int i = 0; i < 200000; ++i) hostile += "{\"a\":[";
  auto hostile_parsed = parse(hostile);
  ASSERT_FALSE(hostile_parsed.ok());
  EXPECT_EQ(hostile_parsed.error(), "recursion limit exceeded at line 1 column 384");
}

}  // namespace
}  // namespace quorin::json
