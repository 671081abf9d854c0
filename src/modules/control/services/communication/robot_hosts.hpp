#pragma once
// What runs on a robot's computer to find, start and end its robot host: the shell program
// robot_hosts.sh and the supervisor robot_host_supervisor.py, both made string constants by the
// build and sent as the arguments of `bash -c`, with fixed words, a run token and a mark after
// them.
//
// With Python 3 on the robot, a run is a supervisor and what it starts. The supervisor is the
// run's child subreaper, so every process of the run stays its descendant whatever it does to
// itself (its session, group, environment, name, dumpability, capabilities or parent), and it
// holds an abstract Unix socket named after the computer while the run lives: one computer runs
// one run at a time, whichever login starts it; the status looks for that socket and for nothing
// else; a stop asks the supervisor, which ends every descendant and answers once none is left.
// A run of another user is never ended: its supervisor refuses, and the answer names that user.
//
// Where the supervisor cannot run (no python3, no PR_SET_CHILD_SUBREAPER), the shell form does
// the work: it marks every process of a run with a run token in its environment (kRunVariable)
// and counts, besides those, a process whose command line names the robot host module, whose
// parent, session leader or group leader counts, or that counted at an earlier look of the same
// stop. A host of another user is found by its command line alone and never signalled.
//
// Every answer is printed on a line of its own after the command's mark, so that nothing a
// login profile prints passes for one.

#include <chrono>
#include <cstdint>
#include <optional>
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

// A command line for the robot and the mark that its answer follows (a new run token each).
struct RobotCommand {
  std::string line;
  std::string mark;
};

// The running check answers "running" and the status check "started" while a run holds the
// computer (the supervisor's socket; in the shell form, any robot host, own or another user's),
// else "stopped".
[[nodiscard]] RobotCommand running_check_command();
[[nodiscard]] RobotCommand status_check_command();
// The kept status shell of a session: it reads one mark a line (a run token) and answers each as
// the status check does, after that mark.
[[nodiscard]] std::string status_shell_line();
// Ends the run on the computer: INT to all of its processes, up to 3 s for them to end, TERM to
// what is left, up to 2 s, then KILL. Answers "none" when no run was there, "stopped" when every
// process of it has ended, "lost" when its supervisor ended without saying so, else "left" and
// what is left: " own:PID:NAME" for each of the login's processes still there, and
// " other:PID:NAME:USER" for a run of another user.
[[nodiscard]] RobotCommand end_hosts_command();
// Answers "running" and starts nothing while a run holds the computer; otherwise starts the
// robot host module in remote_dir, in a session of its own, and answers its pid (its group's id)
// followed by "supervised" or "shell": the form that started it. The shell form answers an empty
// line instead when the host ends first, and "ended" when the host has not made its session
// within `wait` (whole tenths of a second, counted on the robot from the program's start) and
// it has ended what it started. The token must be a run token (is_run_token); remote_dir a
// fixed path of the program.
[[nodiscard]] RobotCommand start_command(std::string_view remote_dir, std::string_view token,
                                         std::chrono::milliseconds wait);

// The start's answer: the host's group id and whether the supervisor started it.
struct StartAnswer {
  std::uint32_t group = 0;
  bool supervised = false;
};
[[nodiscard]] std::optional<StartAnswer> parse_start_answer(std::string_view answer);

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
