#include "modules/control/services/kiosk_control/kiosk_host_service.hpp"

namespace quorin::kiosk_host_service {

namespace {
constexpr std::string_view kNotInThisBuild = "Kiosk host supervision is not part of this build";
}

Expected<std::string> start_kiosk_host_process(AppHandle&, const std::optional<db::SharedConnection>&,
                                               const std::shared_ptr<KioskHostProcess>&, const std::string&) {
  return err(std::string(kNotInThisBuild));
}

Expected<std::string> stop_kiosk_host_process(AppHandle&, const std::optional<db::SharedConnection>&,
                                              KioskHostProcess&, std::string_view) {
  return err(std::string(kNotInThisBuild));
}

bool is_kiosk_host_active(KioskHostProcess& table, std::string_view nickname) {
  std::lock_guard lock(table.mutex);
  return table.children.contains(nickname);
}

}  // namespace quorin::kiosk_host_service
