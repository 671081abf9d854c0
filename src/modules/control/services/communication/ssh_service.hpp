#pragma once
// The robot link over SSH: connecting a robot, checking it, and starting, probing and stopping
// its robot host module, which runs on the robot in a session of its own under its supervisor
// (robot_hosts.hpp).
//
// Every remote command line is made of fixed texts and a run token this program made; no text
// from a request (nickname, settings) ever enters one. The password is
// used for the login only: it reaches no log, event, console line or command line.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/handle/app_handle.hpp"
#include "core/models/robot_connection.hpp"
#include "core/result.hpp"
#include "modules/control/services/communication/robot_hosts.hpp"
#include "modules/control/services/communication/session_state.hpp"
#include "modules/control/services/communication/ssh_session.hpp"

namespace quorin::ssh_service {

// The robot host module, and the runtime checkout on the robot that it runs from.
inline constexpr std::string_view kRobotHostModule =
    "lerobot.robots.kestrova.kestrova.kestrova.kestrova_host";
inline constexpr std::string_view kRemoteRuntimeDir =
    "/home/kestrova/Desktop/Projects/kestrova-desktop/lerobot-quorin";
// How long ending the robot hosts may take on the robot beyond the command's own limit: up to
// 3 s for them to end after INT, 2 s after TERM and 2 s after KILL, and the looks between.
inline constexpr std::chrono::seconds kHostEndTime{8};

// The path's text, invalid UTF-8 replaced by U+FFFD, with every backslash a forward slash.
[[nodiscard]] std::string to_forward_slash_path(std::string_view path);

// The connected flag of the robot; false when it was never connected.
[[nodiscard]] bool is_session_connected(SshSessions& sessions, std::string_view nickname);

// The commands' work; each answers the reply or the rejection text.
[[nodiscard]] Expected<bool> connect(AppHandle& app, SshSessions& sessions, const RemoteConfig& config,
                                     const std::string& nickname);
[[nodiscard]] bool disconnect(SshSessions& sessions, RobotProcesses& processes, const RemoteConfig& config,
                              const std::string& nickname);
[[nodiscard]] Expected<bool> is_connected(AppHandle& app, SshSessions& sessions, const RemoteConfig& config,
                                          const std::string& nickname);
// Each command has its limits of sessions.limits() for its work on the robot, and a start, stop
// or disconnect kHostEndTime more for the end of robot hosts. A start, stop or disconnect waits
// for its turn on the robot computer first (RobotProcesses::take_turn), within that time; one
// that runs out of it while waiting says that it waited for another command on that robot.
//
// A stop and a disconnect look on the robot for every robot host of the login, recorded or not,
// and end it (end_hosts_line); a stop succeeds only once none is left, and otherwise fails
// naming what is left, keeping the robot's run on record. A disconnect always answers true; what
// it could not end stays on record, for a stop or the program's exit.
//
// start_robot is true once the start is handed to a background task; its outcome arrives as the
// event robot-start-success (with the host's group id under "pid") or robot-start-error. Every
// robot host on the robot has ended before the new one starts; when one does not, the start
// fails. A start that may have launched a host and cannot read its id ends it before it reports
// the failure, or, when the robot cannot be reached, keeps it on record and says so.
[[nodiscard]] Expected<bool> start_robot(AppHandle& app, SshSessions& sessions,
                                         const std::shared_ptr<RobotProcesses>& processes,
                                         const RemoteConfig& config, const std::string& nickname);
// True while a run holds the robot computer, false when none does or the robot is not connected
// (with no run of it on record); "Robot state unknown: " and the cause when the robot cannot be
// asked, or a disconnect could not end its host.
[[nodiscard]] Expected<bool> is_robot_started(AppHandle& app, SshSessions& sessions,
                                              RobotProcesses& processes, const RemoteConfig& config,
                                              const std::string& nickname);
[[nodiscard]] Expected<bool> stop_robot(AppHandle& app, SshSessions& sessions, RobotProcesses& processes,
                                        const RemoteConfig& config, const std::string& nickname);
// At the program's exit: ends the robot hosts of every run on record, each on its own robot
// computer, in turn with the other commands there; prints what it could not end.
void end_recorded_hosts(SshSessions& sessions, RobotProcesses& processes);

// What the start's background task reads: every chunk printed, the answer once it is complete. The process
// group id stored for the nickname's run when that line is one; none when it is not, or the channel ended or
// its deadline passed first.
struct StartOutput {
  std::optional<std::uint32_t> group;
  std::optional<std::string> answer;
};
// The answer is the line after `mark`; everything the robot prints is shown escaped.
[[nodiscard]] StartOutput read_background_output(Channel& channel, std::string_view mark,
                                                 const std::string& nickname, RobotProcesses& processes);

}  // namespace quorin::ssh_service
