#pragma once
// The robot link over SSH: connecting a robot, checking it, and starting, probing and stopping
// its robot host module, which runs on the robot in a process group of its own.
//
// Every remote command line is made of fixed texts and the process group id that the start
// itself printed; no text from a request (nickname, settings) ever enters one. The password is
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
#include "modules/control/services/communication/session_state.hpp"
#include "modules/control/services/communication/ssh_session.hpp"

namespace quorin::ssh_service {

// The robot host module, and the runtime checkout on the robot that it runs from.
inline constexpr std::string_view kRobotHostModule =
    "lerobot.robots.kestrova.kestrova.kestrova.kestrova_host";
inline constexpr std::string_view kRemoteRuntimeDir =
    "/home/kestrova/Desktop/Projects/kestrova-desktop/lerobot-quorin";
// How long ending a robot host may take on the robot beyond the command's own limit: up to 3 s
// for its group to end after INT, 2 s after TERM and 1 s after KILL.
inline constexpr std::chrono::seconds kHostEndTime{6};

enum class Signal { Int, Term, Kill };

// The remote command lines.
[[nodiscard]] std::string running_check_line();
[[nodiscard]] std::string status_check_line();
[[nodiscard]] std::string start_command_line(std::string_view remote_dir);
// "kill -INT -P 2>/dev/null || true" (TERM, KILL): the signal to process group P.
[[nodiscard]] std::string kill_command_line(Signal signal, std::uint32_t group);
// Only while group P holds a robot host: INT to the group, up to 3 s for it to end, TERM, up to
// 2 s, KILL, up to 1 s. Prints "stopped" when the group has ended, "left" when some of it is
// still there, "absent" when it held no robot host.
[[nodiscard]] std::string stop_command_line(std::uint32_t group);
// The same for every robot host on the robot, each with its process group (a host that shares
// the group of the shell that runs the line, or of the system's first process, on its own).
// Prints "none" when there is no robot host, else "stopped" or "left" as above.
[[nodiscard]] std::string end_every_host_line();

// A process group id as the start prints it: an optional "+" and decimal digits, at most
// 4294967295, not 0.
[[nodiscard]] std::optional<std::uint32_t> parse_process_id(std::string_view line);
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
// or disconnect kHostEndTime more for the end of robot hosts; a start, stop or disconnect waits
// for its turn on the robot first (RobotProcesses::take_turn).
//
// True once the start is handed to a background task; its outcome arrives as the event
// robot-start-success (with the group id under "pid") or robot-start-error. Every robot host on
// the robot has ended before the new one starts; when one does not, the start fails.
[[nodiscard]] Expected<bool> start_robot(AppHandle& app, SshSessions& sessions,
                                         const std::shared_ptr<RobotProcesses>& processes,
                                         const RemoteConfig& config, const std::string& nickname);
[[nodiscard]] bool is_robot_started(AppHandle& app, SshSessions& sessions, const RemoteConfig& config,
                                    const std::string& nickname);
// Succeeds only once the robot host's process group has ended (or held no robot host any
// more); the host's id is kept while it may still run.
[[nodiscard]] Expected<bool> stop_robot(AppHandle& app, SshSessions& sessions, RobotProcesses& processes,
                                        const RemoteConfig& config, const std::string& nickname);

// What the start's background task reads: every chunk printed, the first line of the output
// taken as the process group id once it is complete, stored for the nickname. The id stored;
// none when the channel ended or its deadline passed first.
[[nodiscard]] std::optional<std::uint32_t> read_background_output(Channel& channel,
                                                                  const std::string& nickname,
                                                                  RobotProcesses& processes);

}  // namespace quorin::ssh_service
