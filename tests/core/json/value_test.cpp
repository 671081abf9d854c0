/*
 * Checks how a Value classes numbers, when its typed accessors answer and which values have
 * members to find; a non-negative integer is UInt whatever its C++ type, so Value(5L) equals
 * Value(5u).
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/json/json.hpp"

namespace quorin::json {
namespace {

TEST(JsonValue, IntegersHaveOneFormWhateverTheConstructorType) {
  EXPECT_EQ(Value(5).kind(), Value::Kind::UInt);
  EXPECT_EQ(Value(5L), Value(5u));
  EXPECT_EQ(Value(0LL), Value(0ull));
  EXPECT_EQ(Value(-5).kind(), Value::Kind::Int);
  EXPECT_EQ(Value(1.0).kind(), Value::Kind::Float);
  EXPECT_NE(Value(1.0), Value(1));
}

TEST(JsonValue, NumberAccessorsAnswerOnlyWithinTheirRange) {
  EXPECT_EQ(Value(-3).as_i64(), -3);
  EXPECT_EQ(Value(-3).as_u64(), std::nullopt);
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).as_i64(), std::nullopt);
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).as_u64(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(Value(2.5).as_i64(), std::nullopt);
  // Both integer kinds convert to double, whereas the integer accessors give nullopt for a number
  // outside their range and for the fraction 2.5.
  EXPECT_EQ(Value(-3).as_double(), -3.0);
  EXPECT_EQ(Value(7u).as_double(), 7.0);
}

TEST(JsonValue, FindLooksUpObjectMembersOnly) {
  const Value v(Object{{"a", Value(1)}});
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_EQ(*v.find("a"), Value(1));
  EXPECT_EQ(v.find("b"), nullptr);
  EXPECT_EQ(Value(Array{Value(1)}).find("a"), nullptr);
  EXPECT_EQ(Value("a").find("a"), nullptr);
}

}  // namespace
}  // namespace quorin::json
