/*
 * Checks the text that Values are written as, in compact and pretty form, and that parse reads it
 * back to an equal value. The exception is a non-finite float, which JSON cannot express and which
 * comes out as null. The expected strings are exact, so spacing, key order and number spelling are
 * all part of what callers may rely on.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "core/json/json.hpp"

namespace quorin::json {
namespace {

TEST(JsonWriter, FloatsUseTheShortestRoundTripFormWithPlainAndExponentRanges) {
  struct Case {
    double value;
    std::string text;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; the literal itself rounds to the
  // even neighbour, so the text ends in 992.
  const Case cases[] = {
      {30.0, "30.0"},
      {-1.0, "-1.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e30, "1e30"},
      // Plain notation up to 16 digits before the point, exponent from 1e16 on.
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {9007199254740993.0, "9007199254740992.0"},
      {1234.5678, "1234.5678"},
      // Plain notation down to 1e-5, exponent below.
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e308"},
      {-DBL_MIN, "-2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    // The text comparison is what tells -0.0 from 0.0, since the two compare equal as doubles
    // further down.
    EXPECT_EQ(format_double(c.value), c.text);
    EXPECT_EQ(to_string(Value(c.value)), c.text);
    auto back = parse(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back->as_double(), c.value) << c.text;
  }
}

TEST(JsonWriter, NonFiniteFloatsAreWrittenAsNull) {
  const Value v(Array{Value(std::numeric_limits<double>::infinity()),
                      Value(-std::numeric_limits<double>::infinity()), Value(std::nan(""))});
  EXPECT_EQ(to_string(v), "[null,null,null]");
}

TEST(JsonWriter, StringsEscapeOnlyQuoteBackslashAndControlCharacters) {
  // The zero byte is appended as a char because a string literal converted to std::string would
  // end at it. Byte 7f, the slash and the multi-byte characters must pass through unescaped.
  const std::string raw = std::string("q\"b\\s/ \x01\x1f\b\f\n\r\t") + '\0' + "\x7f\xc3\xa9\xe2\x80\xa8";
  EXPECT_EQ(to_string(Value(raw)),
            "\"q\\\"b\\\\s/ \\u0001\\u001f\\b\\f\\n\\r\\t\\u0000\x7f\xc3\xa9\xe2\x80\xa8\"");
  auto back = parse(to_string(Value(raw)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->as_string(), raw);
}

TEST(JsonWriter, CompactAndPrettyForms) {
  // Insertion order differs from key order: generic objects come out sorted.
  Object inner;
  inner.emplace("z", Value(Array{}));
  inner.emplace("m", Value(Object{}));
  inner.emplace("a", Value(Array{Value(1), Value(-2), Value(nullptr)}));
  const Value v(Object{{"k", Value("v")}, {"inner", Value(inner)}, {"b", Value(false)}});

  EXPECT_EQ(to_string(v), R"({"b":false,"inner":{"a":[1,-2,null],"m":{},"z":[]},"k":"v"})");
  EXPECT_EQ(to_string_pretty(v),
            "{\n"
            "  \"b\": false,\n"
            "  \"inner\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      -2,\n"
            "      null\n"
            "    ],\n"
            "    \"m\": {},\n"
            "    \"z\": []\n"
            "  },\n"
            "  \"k\": \"v\"\n"
            "}");
  // An empty container stays on one line, at the top level as well as nested, and a scalar gets no
  // trailing newline.
  EXPECT_EQ(to_string_pretty(Value(Object{})), "{}");
  EXPECT_EQ(to_string_pretty(Value(7)), "7");

  auto back = parse(to_string_pretty(v));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v);
}

}  // namespace
}  // namespace quorin::json
