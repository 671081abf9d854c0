#pragma once
// A child process started by the program itself: an argument vector (never a shell string), its
// own process group, close-on-exec pipes that no other child inherits, and reaped by us so that
// its real exit status is known. Stopping it signals the whole process group, so grandchildren
// end with it.
//
// A Child is shared (std::shared_ptr) between the process table that owns it, its exit monitor
// and the stop services; all members may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "services/process/stop_flag.hpp"
#include "services/process/unique_fd.hpp"

namespace quorin::process {

// What a standard stream of the child is connected to.
enum class Stdio { Inherit, Null, Piped };

struct ChildCommand {
  // A name without '/' is looked up on the program's PATH; otherwise it is a path.
  std::string program;
  // The name the child is given as its own (its argv[0]); absent gives it `program`. For a program
  // run from a descriptor that its opener checked ("/proc/self/fd/N", N in inherited_fds), so that
  // the child still sees the path it is known by.
  std::optional<std::string> argv0;
  // The arguments after the program name, each passed on unchanged.
  std::vector<std::string> args;
  // The child's working folder; absent keeps the program's own.
  std::optional<std::filesystem::path> working_dir;
  // An open folder that the child starts in (fchdir), in place of working_dir: the folder that its
  // opener checked is the one the child works in, whatever its path names by the time it starts.
  // The descriptor stays the caller's, open until the start returns.
  int working_dir_fd = -1;
  // The child's whole environment; absent passes on the program's own.
  std::optional<std::map<std::string, std::string, std::less<>>> env;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Piped;
  Stdio stderr_mode = Stdio::Piped;
  // The child gets SIGKILL when the thread that started it ends, so that it never outlives the
  // program, not even one that is killed. Only for a child that its starting thread waits for.
  bool end_with_parent = false;
  // The child and its whole process group get SIGKILL when the program ends, however it ends
  // (also when it is killed), for a child that outlives the call that starts it: it is started
  // by a thread that lives as long as the program, and a guard in a group of its own (a shell
  // that waits for the program's end) ends what the child started in its group, which the
  // system's parent-death signal does not reach. The guard runs before the child's program does;
  // when it cannot be started, neither is the child (the start fails with the system's text).
  // The guard is released once the child has been reaped and its group has ended (seen by the
  // reaping, a later query of the child's end, or a stop), or the Child is dropped.
  bool end_with_program = false;
  // Descriptors of the program that the child gets under the same numbers (a memory file that
  // the child opens by its "/proc/self/fd/N" name); the program's copies stay close-on-exec, so
  // no other child gets them.
  std::vector<int> inherited_fds;
  // The child starts a session of its own (setsid) instead of only a process group: it has no
  // controlling terminal, so that nothing it starts can open the program's terminal to ask a
  // question. Its group is still its own process id.
  bool new_session = false;
};

struct ExitStatus {
  std::optional<int> code;         // set when the child called exit
  std::optional<int> signal;       // set when a signal ended it
  bool signal_sent_by_us = false;  // we had signalled its group before it ended

  // The exit code to record: the child's code; 128 + the signal number when a signal that the
  // program did not send ended it; none when it ended on our own stop signal (a stop at the
  // user's request, which the stop services record themselves).
  [[nodiscard]] std::optional<std::int32_t> recorded_code() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class Child {
 public:
  // Starts the child. The error text is the system's message and " (os error N)", for the
  // caller to put behind its own prefix.
  [[nodiscard]] static Expected<std::shared_ptr<Child>> spawn(const ChildCommand& command);

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running is killed with its group and reaped: no process outlives its owner.
  ~Child();

  [[nodiscard]] std::uint32_t id() const noexcept { return static_cast<std::uint32_t>(pid_); }

  // The parent's ends of the piped streams; each can be taken once (later calls give an empty fd).
  [[nodiscard]] UniqueFd take_stdin();
  [[nodiscard]] UniqueFd take_stdout();
  [[nodiscard]] UniqueFd take_stderr();

  // The status once the child has ended (reaping it), else none; never blocks.
  [[nodiscard]] std::optional<ExitStatus> try_wait();
  // Blocks until the child has ended.
  ExitStatus wait();
  // Blocks for at most `timeout`.
  [[nodiscard]] std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  [[nodiscard]] bool is_running() { return !try_wait().has_value(); }
  // A descriptor that turns readable once the child has ended, to wait on beside others
  // (poll); -1 where the kernel has none. Owned by the child.
  [[nodiscard]] int exit_fd() const noexcept { return pidfd_.get(); }

  // Sends the signal to the child's whole process group (also after the child itself has been
  // reaped, for grandchildren left in the group). Fails with the system's error text.
  [[nodiscard]] Status signal_tree(int signal_number);
  // Each of the three returns once the rest of the group has ended too (a killed process ends
  // a moment after the signal), or after a few seconds for a member the system holds up.
  // SIGKILL to the group, then reaps the child.
  ExitStatus kill_tree();
  // SIGKILL to the group, then waits at most `grace` for the child to be reaped and the rest of
  // the group to end. Fails with the system's text when the signal could not be sent while the
  // child still runs (a child that has ended by itself, and took its group with it, leaves
  // nothing to kill).
  [[nodiscard]] Status kill_tree(std::chrono::milliseconds grace);
  // SIGTERM to the group; SIGKILL to what is left of the group when the child and the rest of
  // its group have not ended within `grace`. Also ends the grandchildren of a child that has
  // ended by itself: a process that it left running could not be stopped any other way.
  ExitStatus terminate_tree(std::chrono::milliseconds grace);

  // The child's stop flag, created with it (see stop_flag.hpp).
  [[nodiscard]] const SharedStopFlag& stop_flag() const noexcept { return stop_flag_; }

  // The id of the run's record, kept for the record's owner, who sets it and reads it back when
  // the run is stopped; to this layer it is only a text.
  void set_record_id(std::optional<std::string> id);
  [[nodiscard]] std::optional<std::string> record_id() const;

 private:
  Child(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err);
  // Reaps the child if it has ended, and lets the guard go once the group has ended too; caller
  // holds mutex_.
  bool reap_locked(bool block);
  // Lets the group's guard go once the child has been reaped and no member of its group is
  // left (or at once, when `always`); caller holds mutex_.
  void release_guard_locked(bool always);
  void release_guard_if_group_ended();

  // The guard of an end_with_program child's group: its process and the program's end of the
  // socket it waits on.
  struct GroupGuard {
    pid_t pid = -1;
    UniqueFd input;
  };

  const pid_t pid_;
  const UniqueFd pidfd_;  // may be empty where the kernel has no pidfd; we then poll
  const SharedStopFlag stop_flag_ = std::make_shared<StopFlag>();

  mutable std::mutex mutex_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
  bool signalled_ = false;
  std::optional<std::string> record_id_;
  GroupGuard guard_;
};

}  // namespace quorin::process
