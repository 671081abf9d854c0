/*
 * Checks that a request to add an owned robot decodes by key or by position, needs a robot_id, and
 * treats an absent nickname like a null one.
 */
#include "core/models/owned_robot_records.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace quorin {
namespace {

using testing::value_error;
using testing::value_ok;

TEST(AddOwnedRobotRequest, NicknameIsOptionalRobotIdIsNot) {
  EXPECT_EQ(value_ok<AddOwnedRobotRequest>(R"({"robot_id":"r1"})"),
            (AddOwnedRobotRequest{"r1", std::nullopt}));
  EXPECT_EQ(value_ok<AddOwnedRobotRequest>(R"({"robot_id":"r1","nickname":null})"),
            (AddOwnedRobotRequest{"r1", std::nullopt}));
  EXPECT_EQ(value_ok<AddOwnedRobotRequest>(R"(["r1","arm1"])"), (AddOwnedRobotRequest{"r1", "arm1"}));
  EXPECT_EQ(value_error<AddOwnedRobotRequest>(R"({"nickname":"arm1"})"), "missing field `robot_id`");
  // A null robot_id is a type error, not a missing field, so the two messages differ.
  EXPECT_EQ(value_error<AddOwnedRobotRequest>(R"({"robot_id":null})"),
            "invalid type: null, expected a string");
}

}  // namespace
}  // namespace quorin
