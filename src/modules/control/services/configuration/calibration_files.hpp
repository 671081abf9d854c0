#pragma once
// Motor calibration files, one per robot type and nickname, in the lerobot cache folder that the
// runtime scripts read (calibration/robots/<robot type>/<nickname>.json). A robot without a file
// gets a default, written to its file at once: the runtime's shipped default for the known arms,
// else the empty calibration.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/models/hardware_config.hpp"
#include "core/result.hpp"

namespace quorin::configuration {

// The robot's calibration; a missing file is created with the default first.
[[nodiscard]] Expected<Calibration> read_calibration(std::string_view robot_type, std::string_view nickname);

// Writes the calibration's pretty form as the whole file, creating its folders.
[[nodiscard]] Status write_calibration_file(std::string_view robot_type, std::string_view nickname,
                                            const Calibration& calibration);

// The shipped default of one arm ("left" or "right") of the type "kestrova_follower". Never
// fails: a missing runtime or a missing or invalid file gives the empty calibration, with one
// line on standard error.
[[nodiscard]] Calibration load_default_calibration(std::string_view arm);

// Milliseconds since 1970 (UTC) of the file's last change; none when there is no file. Creates
// nothing.
[[nodiscard]] Expected<std::optional<std::uint64_t>> get_calibration_modified_at(std::string_view robot_type,
                                                                                 std::string_view nickname);

}  // namespace quorin::configuration
