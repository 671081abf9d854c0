#pragma once
// Arguments of the owned-robot commands. Only ever decoded from a command argument value.

#include <optional>
#include <string>
#include <tuple>

#include "core/json/json.hpp"

namespace quorin {

struct AddOwnedRobotRequest {
  std::string robot_id;
  std::optional<std::string> nickname;
  friend bool operator==(const AddOwnedRobotRequest&, const AddOwnedRobotRequest&) = default;
};

template <>
struct json::Record<AddOwnedRobotRequest> {
  static constexpr std::string_view name = "AddOwnedRobotRequest";
  static constexpr unsigned operations = json::kDecodeValue;
  static constexpr auto fields = std::make_tuple(json::field("robot_id", &AddOwnedRobotRequest::robot_id),
                                                 json::field("nickname", &AddOwnedRobotRequest::nickname));
};

}  // namespace quorin
