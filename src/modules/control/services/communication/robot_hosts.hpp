#pragma once
// What runs on a robot's computer to find, start and end its robot host: the shell program
// robot_hosts.sh and the supervisor robot_host_supervisor.py, both made string constants by the
// build and sent as the arguments of `bash -l -c` (a login shell for every command, so that what
// the login's profile sets holds for all of them), with fixed words, a run token and a mark.
//
// A run is a supervisor and what it starts. The supervisor runs on the runtime's Python, as the
// package tool runs the host (`uv run python` in the runtime's checkout): a robot that can run
// the host can run it, save one whose kernel cannot make it a child subreaper, where the start
// refuses. It is the run's child subreaper, so every process of the run stays its descendant
// whatever it does to itself (its session, group, environment, name, dumpability, capabilities
// or parent), and it holds an abstract Unix socket named after the computer while the run lives:
// one computer runs one run at a time, whichever login starts it; a stop asks the supervisor,
// which ends every descendant and answers once none is left. It answers only its own user (or
// root), by the kernel's word on the peer, and closes every other connection at once. A run of
// another user is never ended: the answer names that user.
//
// While the run lives, a record of it lists its processes in a folder that only the login can
// enter, and a mark that every login can read says that it lives (in /tmp, each named after the
// computer and the user's uid; a name that holds anything else than the login's own is refused
// by name, "unsafe PATH"). Only the supervisor removes them, once every process of its run has
// ended. A mark without the socket is a supervisor that ended otherwise: the status says that
// the robot's state is unknown, a start refuses, and a stop of that user ends what it can find
// of the run and still says that the state is unknown. A run whose mark went too is seen by
// the program that started it: the start's answer holds the run's end key, which the
// supervisor gives the robot's answers ("end:KEY") only once it has seen every process of the
// run end, and which no process of the run can read. A process of the login that began during
// the run outside it and outside every login session (a server the login ran before, such as
// tmux, started it) cannot be told from the login's own: a stop names it and does not say stopped.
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

// How an answer begins that cannot say whether the robot host runs.
inline constexpr std::string_view kStateUnknown = "Robot state unknown: ";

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

// The running check answers "running" and starts nothing while a run holds the computer or a
// run's supervisor ended otherwise, else "stopped". The status check answers "started" while a
// run holds the computer, "lost own" or "lost other:USER" for a run whose supervisor ended
// otherwise, "unseen own" when processes began outside the last run, else "stopped" (the two
// kinds of record stay, once a stop has looked, until a run of that user has ended whole).
[[nodiscard]] RobotCommand running_check_command();
[[nodiscard]] RobotCommand status_check_command();
// The kept status shell of a session: it reads one mark a line (a run token) and answers each as
// the status check does, after that mark.
[[nodiscard]] std::string status_shell_line();
// Ends the run on the computer through its supervisor (in remote_dir, the runtime's checkout):
// INT to all of its processes, up to 3 s for them to end, TERM to what is left, up to 2 s, then
// KILL. Answers as parse_hosts_end reads.
// With `look`, the supervisor's program looks for what a run left (processes marked with a run
// token) even where no record says that a run was there.
[[nodiscard]] RobotCommand end_hosts_command(std::string_view remote_dir, bool look = false);
// Answers "running" and starts nothing while a run holds the computer (or one whose supervisor
// ended otherwise is on record); otherwise starts the robot host module in remote_dir, in a
// session of its own under its supervisor, and answers its pid (its group's id), "supervised",
// the run's end key and the robot's boot id; an empty line when the host could not start;
// "unsupported", "nodir", "failed CODE" or "unsafe PATH" when the supervisor could not run.
// The token must be a run token (is_run_token); remote_dir a fixed path of the program; `wait`
// is sent in whole tenths of a second.
[[nodiscard]] RobotCommand start_command(std::string_view remote_dir, std::string_view token,
                                         std::chrono::milliseconds wait);

// Why the supervisor could not run, for an answer of its shell program ("unsupported", "nodir",
// "failed CODE", "unsafe PATH"); none for any other answer.
[[nodiscard]] std::optional<std::string> supervisor_failure(std::string_view answer);
// What the status check's answer "lost own", "lost other:USER" or "unseen own" says; none for
// another answer.
[[nodiscard]] std::optional<std::string> lost_run_text(std::string_view answer);

// What the robot says beside "stopped" and "none": the end key of the login's last run that
// ended whole (empty when there is none) and the robot's boot id (empty when not said).
struct EndMarks {
  std::string end_key;
  std::string boot;
};
// The marks of an answer that is `word` alone or followed by "end:KEY" and/or "boot:ID"; none
// for any other answer.
[[nodiscard]] std::optional<EndMarks> parse_end_marks(std::string_view answer, std::string_view word);

// The start's answer: the host's group id, the run's end key and the robot's boot id.
struct StartAnswer {
  std::uint32_t group = 0;
  std::string end_key;
  std::string boot;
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
  EndMarks marks;                     // of "none" and "stopped"
};
// "none", "stopped" and "left …" are outcomes; every other answer is an error that says what
// could not be seen: "lost own:PID:NAME…" and "lost other:USER" (the run's supervisor ended
// otherwise; the first names what the stop found of it and ended), "unseen own:PID:NAME…"
// (processes of the login that began during the run outside it), "frozen PID" (the supervisor
// does not answer), and the supervisor_failure answers.
[[nodiscard]] Expected<HostsEnd> parse_hosts_end(std::string_view answer);
// What is left, for an error text: "robot host processes did not end after INT, TERM and KILL:
// 812 (python3), 813 (python3)" and/or "a robot host of another user runs, which kestrova cannot
// end: 900 (python3, user root)", joined by "; ".
[[nodiscard]] std::string describe_left(const HostsEnd& end, std::string_view login);

}  // namespace quorin::ssh_service
