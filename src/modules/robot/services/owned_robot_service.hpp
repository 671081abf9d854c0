#pragma once
// Owned robots: the live rows of `owned_robot`, each read with its robot template, in the
// order they were added; adding one and removing one for good.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/owned_robot_records.hpp"
#include "core/platform/whole_file.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "database/entities/joined.hpp"
#include "database/entities/owned_robot.hpp"

namespace quorin::owned_robot_service {

// A robot's folder and its calibration file ("<nickname>.json") are named after its nickname; a
// file name takes at most 255 bytes, and the calibration file is written through a temporary
// file whose name is longer still: the longest nickname that fits them all.
inline constexpr std::size_t kMaxNicknameBytes =
    255 - std::string_view(".json").size() - platform::kTempNameExtraBytes;

// Ok for a nickname that can name the robot's files on Linux and on Windows; else why not: too
// long, empty, not whole UTF-8, "." or "..", a separator, a control character, a character Windows
// keeps for itself, a trailing dot or space, or a Windows device name (with or without an
// extension).
[[nodiscard]] Status check_nickname(std::string_view nickname);

// Inserts a new row for the request's template, with its nickname exactly as given (none
// stays null). A nickname that cannot name the robot's files is refused, as is one that differs
// from another robot's in letter case alone; the database alone refuses a duplicate nickname or
// an unknown template.
[[nodiscard]] Expected<owned_robot::Model> add_owned_robot(db::Connection& connection,
                                                           const AddOwnedRobotRequest& request);

[[nodiscard]] Expected<std::vector<OwnedRobotWithRobot>> get_owned_robots(db::Connection& connection);

[[nodiscard]] Expected<std::optional<OwnedRobotWithRobot>> get_owned_robot_by_id(db::Connection& connection,
                                                                                 std::string_view id);

// The live owned robot whose nickname equals the text exactly; the command-log recording
// relies on this to link a started process to its robot.
[[nodiscard]] Expected<std::optional<OwnedRobotWithRobot>> get_owned_robot_by_nickname(
    db::Connection& connection, std::string_view nickname);

// Removes the row whatever its deleted_at; an unknown id is no failure. The command-log and
// training-run rows that named it keep existing with a null owned_robot_id.
[[nodiscard]] Status delete_owned_robot(db::Connection& connection, std::string_view id);

}  // namespace quorin::owned_robot_service
