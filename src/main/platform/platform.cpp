/*
 * Finds the user's folders from environment variables, each built on the one before, with nullopt
 * passed on when no base is known.
 */
#include "main/platform/platform.hpp"

#include <cstdlib>

namespace quorin::platform {

namespace {
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  // A relative value counts as unset, since its meaning would change with the working directory.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}
}  // namespace

std::optional<std::filesystem::path> home_dir() { return absolute_env("HOME"); }

std::optional<std::filesystem::path> roaming_data_dir() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return xdg;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
  auto base = roaming_data_dir();
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

}  // namespace quorin::platform
