#include "modules/control/services/configuration/calibration_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "core/json/record_file.hpp"
#include "core/platform/console.hpp"
#include "core/platform/whole_file.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/directory/text.hpp"

namespace quorin::configuration {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFallbackSuffix = ". Falling back to built-in defaults.";

Expected<fs::path> calibration_path(std::string_view robot_type, std::string_view nickname) {
  // The nickname is checked on its own too: "x/.." would otherwise pass as part of "x/...json"
  // only by luck of the suffix.
  if (Status ok = directory::check_path_segment(nickname); !ok) return std::move(ok).take_error();
  return directory::get_calibration_file_path(robot_type, std::string(nickname) + ".json");
}

// The calibration file, below the lerobot cache folder that holds the calibration folders.
Expected<json::StoredFile> calibration_file(std::string_view robot_type, std::string_view nickname) {
  auto path = calibration_path(robot_type, nickname);
  if (!path) return std::move(path).take_error();
  auto cache = directory::get_lerobot_cache_dir();
  if (!cache) return std::move(cache).take_error();
  return json::StoredFile("calibration file", *cache, path->lexically_relative(*cache));
}

// Loads one shipped default file below the runtime module folder; every failure is one line on
// standard error and the empty calibration.
Calibration load_default_file(const fs::path& relative) {
  auto module = directory::get_lerobot_dir();
  if (!module) {
    platform::err_line("Could not resolve lerobot-quorin directory. Falling back to built-in defaults.");
    return {};
  }
  const fs::path file = *module / relative;
  const std::string shown = directory::quoted(directory::path_text(file));
  // Below the module folder as below a data folder: a link, a FIFO or a mount point on the way
  // is refused at once, never followed or waited on.
  auto content = json::StoredFile("default calibration file", *module, relative).read();
  if (!content || !*content) {
    platform::err_line("Default calibration file not found or unreadable at " + shown +
                       (content ? std::string() : ": " + content.error()) + std::string(kFallbackSuffix));
    return {};
  }
  auto parsed = json::from_str<Calibration>(**content);
  if (!parsed) {
    platform::err_line("Failed to parse default calibration file at " + shown + ": " + parsed.error() +
                       std::string(kFallbackSuffix));
    return {};
  }
  return std::move(parsed).value();
}

Calibration default_calibration(std::string_view robot_type, std::string_view nickname) {
  if (robot_type == "kestrova_follower") {
    if (nickname == "kestrova_right") return load_default_calibration("right");
    if (nickname == "kestrova_left") return load_default_calibration("left");
    return {};
  }
  if (robot_type == "so100_follower") {
    return load_default_file(fs::path("src") / "lerobot" / "robots" / "so100_follower" /
                             "default_calibration.json");
  }
  return {};
}

}  // namespace

Calibration load_default_calibration(std::string_view arm) {
  return load_default_file(fs::path("src") / "lerobot" / "robots" / "kestrova" / "kestrova" / "kestrova" /
                           (std::string(arm) + "_arm_default_calibration.json"));
}

Expected<Calibration> read_calibration(std::string_view robot_type, std::string_view nickname) {
  auto file = calibration_file(robot_type, nickname);
  if (!file) return std::move(file).take_error();
  return json::read_or_create_record_file<Calibration>(
      *file, "Failed to parse calibration file: ", [&] { return default_calibration(robot_type, nickname); });
}

Status write_calibration_file(std::string_view robot_type, std::string_view nickname,
                              const Calibration& calibration) {
  auto file = calibration_file(robot_type, nickname);
  if (!file) return std::move(file).take_error();
  return json::write_record_file(*file, calibration);
}

Expected<std::optional<std::uint64_t>> get_calibration_modified_at(std::string_view robot_type,
                                                                   std::string_view nickname) {
  auto file = calibration_file(robot_type, nickname);
  if (!file) return std::move(file).take_error();
  struct stat info {};
  // A link or a FIFO in the file's place is refused as a read of the file refuses it; a file
  // that is not there, or whose metadata cannot be read, has no time.
  if (const int e = file->status(info);
      e == ELOOP || e == platform::kNotRegularFile || e == platform::kNotOwnFile) {
    return err(file->error_text(e));
  } else if (e != 0) {
    return std::optional<std::uint64_t>();
  }
  const auto since_epoch =
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  if (since_epoch.count() < 0) return err("second time provided was later than self");
  return std::optional<std::uint64_t>(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count()));
}

}  // namespace quorin::configuration
