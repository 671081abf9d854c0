/*
 * Derives the flags of the status records from the commits or missing names handed in, and reads
 * the runtime commit out of the nested manifest. Each factory works out its flags before it moves
 * its arguments into the record, because a moved-from argument can no longer be compared
 * dependably.
 */
#include "core/models/setup_records.hpp"

#include <utility>

namespace quorin {

std::optional<std::string> UpdaterManifest::lerobot_commit() const {
  if (modules && modules->lerobot_quorin) {
    // May itself be nullopt, so a module without a commit reads the same as no module at all.
    return modules->lerobot_quorin->commit;
  }
  return std::nullopt;
}

LerobotUpdateStatus LerobotUpdateStatus::from_commits(std::optional<std::string> current,
                                                      std::optional<std::string> latest) {
  // Nothing published counts as current; a published commit with none installed does not.
  const bool up_to_date = !latest || latest == current;
  return LerobotUpdateStatus{up_to_date, std::move(current), std::move(latest)};
}

KioskUpdateStatus KioskUpdateStatus::from_commits(std::optional<std::string> app_current,
                                                  std::optional<std::string> app_remote,
                                                  std::optional<std::string> lerobot_current,
                                                  std::optional<std::string> lerobot_remote,
                                                  std::optional<std::string> error) {
  // A side without a value is no difference: none installed and "b2" published gives false here,
  // though LerobotUpdateStatus calls that pair not up to date.
  const auto differs = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && *a != *b;
  };
  KioskUpdateStatus s;
  s.app_update_available = differs(app_current, app_remote);
  s.lerobot_update_available = differs(lerobot_current, lerobot_remote);
  s.update_available = s.app_update_available || s.lerobot_update_available;
  s.app_current = std::move(app_current);
  s.app_remote = std::move(app_remote);
  s.lerobot_current = std::move(lerobot_current);
  s.lerobot_remote = std::move(lerobot_remote);
  s.error = std::move(error);
  return s;
}

SetupStatus SetupStatus::from_missing(std::vector<std::string> missing) {
  // Must be read before the move below empties the list.
  const bool installed = missing.empty();
  return SetupStatus{installed, std::move(missing)};
}

}  // namespace quorin
