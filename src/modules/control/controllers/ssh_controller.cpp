/*
 * Unwraps the shared session and process states and passes each command to the SSH service, whose
 * result is returned unchanged. The pointers are dereferenced here and must be set; each parameter
 * keeps its state alive until the service returns.
 */
#include "modules/control/controllers/ssh_controller.hpp"

#include "modules/control/services/communication/ssh_service.hpp"

namespace quorin::ssh_controller {

Expected<bool> connect(AppHandle& app, std::shared_ptr<SshSessions> sessions, RemoteConfig config,
                       std::string nickname) {
  return ssh_service::connect(app, *sessions, config, nickname);
}

// Also hands over the robot processes, which connect does not need, and takes no app handle.
bool disconnect(std::shared_ptr<SshSessions> sessions, std::shared_ptr<RobotProcesses> processes,
                RemoteConfig config, std::string nickname) {
  return ssh_service::disconnect(*sessions, *processes, config, nickname);
}

// The processes go on as a shared pointer, not as a reference as in stop_robot, so the service can
// share ownership beyond this call.
Expected<bool> start_robot(AppHandle& app, std::shared_ptr<SshSessions> sessions,
                           std::shared_ptr<RobotProcesses> processes, RemoteConfig config,
                           std::string nickname) {
  return ssh_service::start_robot(app, *sessions, processes, config, nickname);
}

Expected<bool> stop_robot(AppHandle& app, std::shared_ptr<SshSessions> sessions,
                          std::shared_ptr<RobotProcesses> processes, RemoteConfig config,
                          std::string nickname) {
  return ssh_service::stop_robot(app, *sessions, *processes, config, nickname);
}

Expected<bool> is_connected(AppHandle& app, std::shared_ptr<SshSessions> sessions, RemoteConfig config,
                            std::string nickname) {
  return ssh_service::is_connected(app, *sessions, config, nickname);
}

// Needs the sessions only, not the process state.
bool is_robot_started(AppHandle& app, std::shared_ptr<SshSessions> sessions, RemoteConfig config,
                      std::string nickname) {
  return ssh_service::is_robot_started(app, *sessions, config, nickname);
}

}  // namespace quorin::ssh_controller
