/*
 * Routes the local commands to the local teleop service and the remote ones to the remote service.
 * Each side has its own state type, so a local stop cannot reach a remote session with the same
 * nickname.
 */
#include "modules/control/controllers/teleop_controller.hpp"

#include "modules/control/services/local_control/teleop_service.hpp"
#include "modules/control/services/remote_control/remote_teleop_service.hpp"

namespace quorin::teleop_controller {

// Answers with a plain text, so there is no separate error result to test.
std::string stop_teleop(AppHandle& app, std::optional<db::SharedConnection> connection,
                        std::shared_ptr<TeleopProcess> state, std::string nickname) {
  return local_control::stop_local_teleop(app, connection, *state, nickname);
}

bool is_teleop_active(std::shared_ptr<TeleopProcess> state, std::string nickname) {
  return local_control::is_teleop_active(*state, nickname);
}

std::vector<std::string> get_active_teleop_sessions(std::shared_ptr<TeleopProcess> state) {
  return local_control::get_active_teleop_sessions(*state);
}

// Unlike the stops, a start requires a connection, and it hands on the shared pointer itself so
// that the service can share ownership.
Expected<std::string> start_remote_teleop(AppHandle& app, std::shared_ptr<RemoteTeleopProcess> state,
                                          RemoteTeleopConfig config, db::SharedConnection connection) {
  return remote_control::start_remote_teleop_process(app, config, state, connection);
}

std::string stop_remote_teleop(AppHandle& app, std::optional<db::SharedConnection> connection,
                               std::shared_ptr<RemoteTeleopProcess> state, std::string nickname) {
  return remote_control::stop_remote_teleop_process(app, connection, *state, nickname);
}

}  // namespace quorin::teleop_controller
