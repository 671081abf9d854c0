/*
 * Forwards the start and the stop of remote inference to one service and returns its answer
 * unchanged.
 */
#include "modules/control/controllers/inference_controller.hpp"

#include "modules/control/services/remote_control/remote_inference_service.hpp"

namespace quorin::inference_controller {

// The shared pointer itself is handed on, so the service can share ownership of the state beyond
// this call.
Expected<std::string> start_remote_inference(AppHandle& app, std::shared_ptr<RemoteInferenceProcess> state,
                                             RemoteInferenceConfig config, db::SharedConnection connection) {
  return remote_control::start_remote_inference_process(app, config, state, connection);
}

// The state is dereferenced here, so it must not be null.
Expected<std::string> stop_remote_inference(AppHandle& app, std::optional<db::SharedConnection> connection,
                                            std::shared_ptr<RemoteInferenceProcess> state,
                                            std::string nickname) {
  return remote_control::stop_remote_inference_process(app, connection, *state, nickname);
}

}  // namespace quorin::inference_controller
