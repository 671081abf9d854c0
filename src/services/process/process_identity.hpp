#pragma once
// Which process a process id stands for: the id alone is reused once its process has ended, so a
// process that a program means to find again later (after its own restart) is known by its id
// together with the moment it started and the boot it started in, which no later process shares.
// Also: the process list's view of one process (its group, session and state) and the end of a
// process left behind, with the rest of its group, by identity and never by a bare id.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::process {

struct ProcessIdentity {
  std::uint32_t pid = 0;
  // When it started, in clock ticks since the boot (the process list's "starttime").
  std::uint64_t start_ticks = 0;
  // The boot it started in; ticks of another boot say nothing.
  std::string boot_id;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// One entry of the process list.
struct ProcessListing {
  std::uint32_t pid = 0;
  std::uint32_t group = 0;
  std::uint32_t session = 0;
  char state = 0;  // 'Z' for one that has ended and waits to be reaped
  std::uint64_t start_ticks = 0;
};

// The system's id of this boot; empty when it cannot be read.
[[nodiscard]] std::string current_boot_id();
// The process list's entry of pid; none when no such process exists.
[[nodiscard]] std::optional<ProcessListing> read_process_listing(std::uint32_t pid);
// Every process of the list, in no particular order.
[[nodiscard]] std::vector<ProcessListing> list_processes();
// True when `match` answers true for a process of the list; the reading stops there.
[[nodiscard]] bool any_process(const std::function<bool(const ProcessListing&)>& match);
// The identity of pid as it runs now; none when no such process exists.
[[nodiscard]] std::optional<ProcessIdentity> identify_process(std::uint32_t pid);
// True while that very process runs (not one that has ended, nor a later one with its id).
[[nodiscard]] bool is_running(const ProcessIdentity& process);

// Ends, with SIGKILL, a process that an earlier run of the program started and that outlived
// it, and what it left of its process group (it led the group; `session` is its session):
// - the process itself, and its whole group, while that very process still runs;
// - otherwise the members of its group that are in its session and started no earlier than it:
//   while any of them runs, the system keeps its id from any new process, so they are its own.
// A process is signalled only through a handle taken on it after its start was checked, so a
// process that takes a freed id meanwhile is never hit. Returns the ids that were signalled,
// once they have ended (or after a few seconds for one the system holds up).
std::vector<std::uint32_t> end_left_over_group(const ProcessIdentity& leader, std::uint32_t session);

// True when the argument vector runs the Python module `module`: its program is an interpreter
// (python, python3, python3.11, … by its last path component) and `-m module` (or `-mmodule`,
// also after a cluster of flags such as `-um`) comes after the interpreter's own options and
// before any script or `-c`. A pager, an editor, a shell or a script whose arguments merely name
// the module does not.
[[nodiscard]] bool runs_python_module(const std::vector<std::string>& argv, std::string_view module);

// The processes that run the module (runs_python_module, read from /proc/PID/cmdline) and whose
// user ids (real, effective, saved and file system, from /proc/PID/status) are all this
// program's real user id; never this program itself.
[[nodiscard]] std::vector<ProcessIdentity> own_module_processes(std::string_view module);

// Ends those processes: TERM to each through a handle taken on it once it was found again the
// same (its start, its user, its arguments), up to `grace` for them to end, then KILL to what is
// left, and a few seconds for that. The ids that were signalled.
std::vector<std::uint32_t> end_own_module_processes(std::string_view module, std::chrono::milliseconds grace);

}  // namespace quorin::process
