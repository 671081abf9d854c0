#include "modules/control/services/kiosk_control/model_download_queue.hpp"

#include <mutex>
#include <string>

#include "modules/control/services/kiosk_control/kiosk_protocol.hpp"
#include "modules/control/services/kiosk_control/pairing_state.hpp"

namespace quorin::kiosk {

KioskServiceResponse handle_download_model_request(const std::shared_ptr<KioskPairingState>& state,
                                                   const KioskServiceRequest& request) {
  if (!request.token) return simple_answer(false, "Missing authentication token");
  if (!request.repo_id) return simple_answer(false, "Missing repo_id");
  if (!request.model_name) return simple_answer(false, "Missing model_name");
  std::lock_guard lock(state->mutex);
  if (!holds_token(*state, *request.token)) return simple_answer(false, "Unauthorized request");
  return simple_answer(false, "Model downloads on the kiosk are not part of this build");
}

}  // namespace quorin::kiosk
