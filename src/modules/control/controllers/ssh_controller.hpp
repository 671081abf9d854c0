/*
 * Two shared states run through these commands: the SSH sessions, which all of them take, and the
 * robot processes, which only disconnecting, starting and stopping take. The config and the
 * nickname come with each call, so no command relies on values remembered from connect.
 */
#pragma once
// The commands of the robot link over SSH: take the shared states, call the service, answer.

#include <memory>
#include <string>

#include "main/handle/app_handle.hpp"
#include "main/models/robot_connection.hpp"
#include "main/result.hpp"
#include "modules/control/services/communication/session_state.hpp"

namespace quorin::ssh_controller {

[[nodiscard]] Expected<bool> connect(AppHandle& app, std::shared_ptr<SshSessions> sessions,
                                     RemoteConfig config, std::string nickname);
// Gives a bare bool, so the caller gets no error text from a disconnect.
[[nodiscard]] bool disconnect(std::shared_ptr<SshSessions> sessions,
                              std::shared_ptr<RobotProcesses> processes, RemoteConfig config,
                              std::string nickname);
// Start and stop must be given the same process state, or the stop cannot find what the start
// recorded there.
[[nodiscard]] Expected<bool> start_robot(AppHandle& app, std::shared_ptr<SshSessions> sessions,
                                         std::shared_ptr<RobotProcesses> processes, RemoteConfig config,
                                         std::string nickname);
[[nodiscard]] Expected<bool> stop_robot(AppHandle& app, std::shared_ptr<SshSessions> sessions,
                                        std::shared_ptr<RobotProcesses> processes, RemoteConfig config,
                                        std::string nickname);
[[nodiscard]] Expected<bool> is_connected(AppHandle& app, std::shared_ptr<SshSessions> sessions,
                                          RemoteConfig config, std::string nickname);
[[nodiscard]] bool is_robot_started(AppHandle& app, std::shared_ptr<SshSessions> sessions,
                                    RemoteConfig config, std::string nickname);

}  // namespace quorin::ssh_controller
