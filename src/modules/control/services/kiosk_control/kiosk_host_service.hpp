#pragma once
// Supervision of the kiosk's local robot host: start, stop and probe, for the kiosk page's
// commands and for the robot service's start, stop and status requests.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "main/handle/app_handle.hpp"
#include "main/result.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "database/database.hpp"

namespace quorin::kiosk_host_service {

[[nodiscard]] Expected<std::string> start_kiosk_host_process(
    AppHandle& app, const std::optional<db::SharedConnection>& connection,
    const std::shared_ptr<KioskHostProcess>& table, const std::string& nickname);

[[nodiscard]] Expected<std::string> stop_kiosk_host_process(
    AppHandle& app, const std::optional<db::SharedConnection>& connection, KioskHostProcess& table,
    std::string_view nickname);

[[nodiscard]] bool is_kiosk_host_active(KioskHostProcess& table, std::string_view nickname);

}  // namespace quorin::kiosk_host_service
