#pragma once
// The kiosk's queue of model downloads requested by paired desktops.

#include <memory>

#include "main/models/kiosk_records.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"

namespace quorin::kiosk {

// The answer to a robot-service request with action "download_model".
[[nodiscard]] KioskServiceResponse handle_download_model_request(
    const std::shared_ptr<KioskPairingState>& state, const KioskServiceRequest& request);

}  // namespace quorin::kiosk
