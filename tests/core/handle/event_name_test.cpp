/*
 * Checks which names check_event_name accepts and that a refusal says "invalid event name".
 */
#include "core/handle/event_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorin {
namespace {

TEST(EventNameTest, OnlyLettersDigitsAndFourMarks) {
  for (std::string_view good : {"teleop-log", "setup:progress", "kiosk:setup-progress", "a/b_c", "X9", "-"}) {
    EXPECT_TRUE(check_event_name(good).ok()) << good;
  }
  for (std::string_view bad : {"", "teleop log", "teleop.log", "événement", "a\nb", "a*", "a\\b"}) {
    auto checked = check_event_name(bad);
    ASSERT_FALSE(checked.ok()) << bad;
    EXPECT_NE(checked.error().find("invalid event name"), std::string::npos);
  }
  // The explicit length keeps the NUL and the "c" in the view; from the literal alone it would end
  // at "ab".
  EXPECT_FALSE(check_event_name(std::string_view("ab\0c", 4)).ok());
}

}  // namespace
}  // namespace quorin
