#pragma once
// What runs on a robot's computer to find, start and end its robot hosts: one fixed bash
// program, sent as the argument of `bash -c` with fixed words and a run token after it.
//
// Every robot host the start launches carries a run token in its environment (kRunVariable).
// A host keeps its environment when it calls setsid, forks workers that do, or is re-parented,
// so the robot finds every process of a run by it, in /proc/PID/environ of the login user's
// processes, wherever they moved. Besides those, a process counts as part of a robot host when
//  - its command line names the robot host module (a host started by hand or by another program),
//  - its parent, its session leader or its process group leader counts (a worker that cleared
//    its environment, while it stays attached), or
//  - it counted at an earlier look of the same stop, by pid and start time (a worker whose
//    parent has since ended).
// Never this program's own shell, the shells and server process above it, or their helpers.
// A host of another user, whose environment and signals are not this login's, is found by its
// command line alone and never signalled: it is reported by pid, name and user.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quorin::ssh_service {

// The environment variable that marks the processes of one run.
inline constexpr std::string_view kRunVariable = "QUORIN_RUN";

// A new run token: 32 lowercase hexadecimal digits from the system's random source.
[[nodiscard]] std::string new_run_token();
// True for a text of exactly that form; nothing else ever enters a command line as a token.
[[nodiscard]] bool is_run_token(std::string_view text);

// The remote command lines. The running check prints "running" and the status check "started"
// when any robot host runs (own or another user's), else "stopped".
[[nodiscard]] std::string running_check_line();
[[nodiscard]] std::string status_check_line();
// Ends every robot host of the login: INT to all of its processes, up to 3 s for them to end,
// TERM to what is left (and to what has appeared since), up to 2 s, KILL, up to 1 s, and once
// more KILL for stragglers. Prints "none" when there was no robot host, "stopped" when every
// one has ended, else "left" and what is left: " own:PID:NAME" for each of the login's
// processes still there, " other:PID:NAME:USER" for each host of another user.
[[nodiscard]] std::string end_hosts_line();
// Under a lock file in the login's home, so that two starts on one computer never overlap:
// prints "running" and starts nothing when a robot host runs already; otherwise starts the
// robot host module in remote_dir, in a session of its own with the token in its environment,
// and prints the session's id once the host has made it. It prints an empty line instead when
// the host ends first; when it has not made its session within `wait` (whole tenths of a
// second, counted on the robot from the program's start), it ends what it started and prints
// "ended". The token must be a run token (is_run_token); remote_dir a fixed path of the program.
[[nodiscard]] std::string start_command_line(std::string_view remote_dir, std::string_view token,
                                             std::chrono::milliseconds wait);

// A process of a robot host as the robot reports it; user is empty for the login's own.
struct HostProcess {
  std::uint32_t pid = 0;
  std::string name;
  std::string user;
};
// The answer of end_hosts_line.
struct HostsEnd {
  enum class Outcome { None, Stopped, Left } outcome = Outcome::None;
  std::vector<HostProcess> own_left;  // the login's, still there after KILL
  std::vector<HostProcess> others;    // of other users, never signalled
};
[[nodiscard]] Expected<HostsEnd> parse_hosts_end(std::string_view answer);
// What is left, for an error text: "robot host processes did not end after INT, TERM and KILL:
// 812 (python3), 813 (python3)" and/or "a robot host of another user runs, which kestrova cannot
// end: 900 (python3, user root)", joined by "; ".
[[nodiscard]] std::string describe_left(const HostsEnd& end, std::string_view login);

}  // namespace quorin::ssh_service
