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

#include "main/handle/app_handle.hpp"
#include "main/models/robot_connection.hpp"
#include "main/result.hpp"
#include "modules/control/services/communication/session_state.hpp"
#include "modules/control/services/communication/ssh_session.hpp"

namespace quorin::ssh_service {

// The robot host module, and the runtime checkout on the robot that it runs from.
inline constexpr std::string_view kRobotHostModule =
    "lerobot.robots.kestrova.kestrova.kestrova.kestrova_host";
inline constexpr std::string_view kRemoteRuntimeDir =
    "/home/kestrova/Desktop/Projects/kestrova-desktop/lerobot-quorin";
// How long the start may take to print the host's process group id.
inline constexpr std::chrono::seconds kCaptureLimit{5};
// How long disconnect's INT, TERM, KILL line may take on the robot (3 s and 2 s of waiting).
inline constexpr std::chrono::milliseconds kDisconnectLimit{15'000};

enum class Signal { Int, Term, Kill };

// The remote command lines.
[[nodiscard]] std::string running_check_line();
[[nodiscard]] std::string status_check_line();
[[nodiscard]] std::string stop_running_line();
[[nodiscard]] std::string start_command_line(std::string_view remote_dir);
// "kill -INT -P 2>/dev/null || true" (TERM, KILL): the signal to process group P.
[[nodiscard]] std::string kill_command_line(Signal signal, std::uint32_t group);
// INT to group P, only while P is still a robot host's group.
[[nodiscard]] std::string stop_command_line(std::uint32_t group);
// INT, up to 3 s for the group to end, TERM, up to 2 s, KILL; only while P is a robot host's group.
[[nodiscard]] std::string disconnect_command_line(std::uint32_t group);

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
// True once the start is handed to a background task; its outcome arrives as the event
// robot-start-success (with the group id under "pid") or robot-start-error.
[[nodiscard]] Expected<bool> start_robot(AppHandle& app, SshSessions& sessions,
                                         const std::shared_ptr<RobotProcesses>& processes,
                                         const RemoteConfig& config, const std::string& nickname);
[[nodiscard]] bool is_robot_started(AppHandle& app, SshSessions& sessions, const RemoteConfig& config,
                                    const std::string& nickname);
[[nodiscard]] Expected<bool> stop_robot(AppHandle& app, SshSessions& sessions, RobotProcesses& processes,
                                        const RemoteConfig& config, const std::string& nickname);

// What the start's background task reads: every chunk printed, the first line of the output
// taken as the process group id once it is complete, stored for the nickname. The id stored;
// none when the channel ended or the deadline passed first.
[[nodiscard]] std::optional<std::uint32_t> read_background_output(ssh::Channel& channel,
                                                                  const std::string& nickname,
                                                                  RobotProcesses& processes,
                                                                  ssh::Clock::time_point deadline);

}  // namespace quorin::ssh_service
