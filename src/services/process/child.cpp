#include "services/process/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/platform/os_error.hpp"
#include "services/process/process_identity.hpp"

extern char** environ;  // NOLINT: the program's environment, as POSIX provides it

namespace quorin::process {

namespace {

// RAII for the spawn attribute objects.
class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Own process group (or session), so that one signal reaches the child's whole tree; default
// signal dispositions and an empty mask, whatever the spawning thread had blocked.
void plan_own_group(SpawnAttr& attr, bool new_session) {
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setsigmask(attr.get(), &empty);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  const int group_flag = new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(attr.get(),
                           static_cast<short>(group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

struct PipePair {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close-on-exec: the child gets its end through dup2, which clears the flag on the
// copy only, so no other child ever inherits either end.
int make_pipe(PipePair& pair) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  pair.read.reset(fds[0]);
  pair.write.reset(fds[1]);
  return 0;
}

// Sets up one standard stream of the child; returns an errno value or 0.
int plan_stream(SpawnActions& actions, Stdio mode, int target, bool child_reads, PipePair& pipe) {
  switch (mode) {
    case Stdio::Inherit:
      return 0;
    case Stdio::Null:
      return posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                              child_reads ? O_RDONLY : O_WRONLY, 0);
    case Stdio::Piped: {
      if (int e = make_pipe(pipe); e != 0) return e;
      int child_end = child_reads ? pipe.read.get() : pipe.write.get();
      return posix_spawn_file_actions_adddup2(actions.get(), child_end, target);
    }
  }
  return EINVAL;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// True while a process of the group has not ended. A member that has ended but that nobody
// has reaped yet (an orphan waits for the system's init for that) still counts for kill(), so
// the process list tells: its state is "Z" then.
bool group_has_live_member(pid_t group) {
  if (::kill(-group, 0) != 0) return false;
  const auto wanted = static_cast<std::uint32_t>(group);
  return any_process([&](const ProcessListing& p) { return p.group == wanted && p.state != 'Z'; });
}

// Where a program without "/" may lie: every folder of the program's own PATH, as posix_spawnp
// searches it (an empty entry is the working folder).
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const auto end = rest.find(':');
    const std::string_view folder = rest.substr(0, end);
    out.push_back((folder.empty() ? std::string(".") : std::string(folder)) + "/" + program);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

// What the parent does with the forked child before the child may exec: 0 lets it go on, an errno
// value ends it before its program has run.
using BeforeExec = std::function<int(pid_t)>;

// fork and exec for a child that ends with the thread that started it, which posix_spawn cannot
// arrange. child_ends holds, for standard input, output and error, the fd to put there, -1 to
// keep the program's own. The parent waits until the exec has happened (or failed), so the child
// is in its own group by then. A before_exec runs while the forked child waits before its exec.
// Between fork and exec the child makes async-signal-safe calls only.
Expected<pid_t> fork_exec(const ChildCommand& command, const std::array<int, 3>& child_ends, char** argv,
                          char** envp, const BeforeExec& before_exec) {
  const std::vector<std::string> candidates = exec_candidates(command.program);
  const char* folder = command.working_dir ? command.working_dir->c_str() : nullptr;
  PipePair report;  // the exec's errno, or nothing once the exec closed it
  if (const int e = make_pipe(report); e != 0) return err(platform::os_error(e));
  PipePair go;  // a byte once the child may exec; closed without one when it may not
  if (before_exec) {
    if (const int e = make_pipe(go); e != 0) return err(platform::os_error(e));
  }

  sigset_t all, old, empty;
  sigfillset(&all);
  sigemptyset(&empty);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) ::sigaction(number, &plain, nullptr);
    if (command.new_session) {
      ::setsid();
    } else {
      ::setpgid(0, 0);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent was gone before the signal was set
    if (go.read) {
      ::close(go.write.get());  // this process's copy, so that a parent that is gone reads as closed
      char byte = 0;
      ssize_t got_go = 0;
      do {
        got_go = ::read(go.read.get(), &byte, 1);
      } while (got_go < 0 && errno == EINTR);
      if (got_go != 1) ::_exit(127);
    }
    int failure = 0;
    for (int target = 0; target < 3 && failure == 0; ++target) {
      const int from = child_ends[static_cast<std::size_t>(target)];
      if (from < 0) continue;
      const int done = from == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(from, target);
      if (done < 0) failure = errno;
    }
    for (const int fd : command.inherited_fds) {
      if (failure == 0 && ::fcntl(fd, F_SETFD, 0) < 0) failure = errno;
    }
    if (failure == 0 && command.working_dir_fd >= 0) {
      if (::fchdir(command.working_dir_fd) != 0) failure = errno;
    } else if (failure == 0 && folder != nullptr && ::chdir(folder) != 0) {
      failure = errno;
    }
    ::pthread_sigmask(SIG_SETMASK, &empty, nullptr);
    if (failure == 0) {
      failure = ENOENT;
      for (const auto& candidate : candidates) {
        ::execve(candidate.c_str(), argv, envp);
        if (errno == EACCES) failure = EACCES;
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
          failure = errno;
          break;
        }
      }
    }
    (void)!::write(report.write.get(), &failure, sizeof failure);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  report.write.reset();
  go.read.reset();
  if (pid < 0) return err(platform::os_error(fork_error));
  const int refused = before_exec ? before_exec(pid) : 0;
  if (go.write && refused == 0) {
    constexpr char kGo = 1;
    while (::write(go.write.get(), &kGo, 1) < 0 && errno == EINTR) {
    }
  }
  go.write.reset();
  int failure = 0;
  ssize_t got = 0;
  do {
    got = ::read(report.read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (refused != 0 || got == static_cast<ssize_t>(sizeof failure)) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return err(platform::os_error(refused != 0 ? refused : failure));
  }
  return pid;
}

// The thread that starts the children that end with the program. The system ties that end to
// the thread that started a child, so this one lives as long as the program: it waits for work
// and is never joined. It holds the queue with the static below, so the queue outlives the
// static's destruction at the program's end.
struct LifeThreadQueue {
  struct Job {
    std::function<void()> body;
    bool* done;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> jobs;
};

void serve_life_thread(const std::shared_ptr<LifeThreadQueue>& queue) {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);  // signals are for the program's other threads
  std::unique_lock lock(queue->mutex);
  for (;;) {
    queue->changed.wait(lock, [&] { return !queue->jobs.empty(); });
    LifeThreadQueue::Job job = std::move(queue->jobs.front());
    queue->jobs.pop_front();
    lock.unlock();
    job.body();
    lock.lock();
    *job.done = true;
    queue->changed.notify_all();
  }
}

// Runs the body on the life thread and returns once it has run; false when that thread could
// not be made.
bool run_on_life_thread(std::function<void()> body) {
  static const std::shared_ptr<LifeThreadQueue> queue = []() -> std::shared_ptr<LifeThreadQueue> {
    auto made = std::make_shared<LifeThreadQueue>();
    try {
      std::thread([made] { serve_life_thread(made); }).detach();
    } catch (const std::system_error&) {
      return nullptr;
    }
    return made;
  }();
  if (!queue) return false;
  bool done = false;
  std::unique_lock lock(queue->mutex);
  queue->jobs.push_back({std::move(body), &done});
  queue->changed.notify_all();
  queue->changed.wait(lock, [&] { return done; });
  return true;
}

// The guard of a group that is to end with the program: a shell in a group of its own that
// waits on a socket whose other end only the program holds (close-on-exec, so no other child
// keeps it open) and to which nothing is ever written. Once the program has ended, however it
// ended, the socket reads as closed and the guard sends SIGKILL to the group. The program lets
// it go with a SIGKILL of its own, which ends it even while it is stopped or not yet running.
// The group's id stays taken while a member of the group lives, so the signal reaches no other
// group then.
constexpr const char* kGuardShell = "/bin/sh";
constexpr std::string_view kGuardScript = R"(read -r line; kill -s KILL -- "-$1")";

// Starts the guard of `group`: its process and the program's end of its socket go to `guard`.
// Returns 0, or the errno value of what failed.
int spawn_group_guard(pid_t group, std::pair<pid_t, UniqueFd>& guard) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return errno;
  UniqueFd ours(sockets[0]);
  const UniqueFd theirs(sockets[1]);
  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return ENOMEM;
  int e = posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), STDIN_FILENO);
  if (e == 0) e = posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (e == 0) e = posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (e == 0) e = posix_spawn_file_actions_addchdir_np(actions.get(), "/");
  if (e != 0) return e;
  plan_own_group(attr, false);
  std::vector<std::string> argv_text = {"sh", "-c", std::string(kGuardScript), "quorin-group-guard",
                                        std::to_string(group)};
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  char* no_env[] = {nullptr};
  pid_t pid = -1;
  if (const int spawned = posix_spawn(&pid, kGuardShell, actions.get(), attr.get(), argv.data(), no_env);
      spawned != 0)
    return spawned;
  guard = {pid, std::move(ours)};
  return 0;
}

// Ends a guard and reaps it. Not yet reaped, its id is still the guard's; SIGKILL ends it even
// while it is stopped or not yet running.
void end_group_guard(pid_t guard) {
  ::kill(guard, SIGKILL);
  while (::waitpid(guard, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<std::int32_t> ExitStatus::recorded_code() const {
  if (code) return *code;
  if (signal && !signal_sent_by_us) return 128 + *signal;
  return std::nullopt;
}

Expected<std::shared_ptr<Child>> Child::spawn(const ChildCommand& command) {
  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return err(platform::os_error(ENOMEM));

  PipePair in, out, error;
  if (int e = plan_stream(actions, command.stdin_mode, STDIN_FILENO, true, in); e != 0)
    return err(platform::os_error(e));
  if (int e = plan_stream(actions, command.stdout_mode, STDOUT_FILENO, false, out); e != 0)
    return err(platform::os_error(e));
  if (int e = plan_stream(actions, command.stderr_mode, STDERR_FILENO, false, error); e != 0)
    return err(platform::os_error(e));
  // A dup2 onto the same number clears close-on-exec on the child's copy only.
  for (const int fd : command.inherited_fds) {
    if (int e = posix_spawn_file_actions_adddup2(actions.get(), fd, fd); e != 0)
      return err(platform::os_error(e));
  }
  if (command.working_dir_fd >= 0) {
    if (int e = posix_spawn_file_actions_addfchdir_np(actions.get(), command.working_dir_fd); e != 0)
      return err(platform::os_error(e));
  } else if (command.working_dir) {
    if (int e = posix_spawn_file_actions_addchdir_np(actions.get(), command.working_dir->c_str()); e != 0)
      return err(platform::os_error(e));
  }

  plan_own_group(attr, command.new_session);

  std::vector<std::string> argv_text;
  argv_text.reserve(command.args.size() + 1);
  argv_text.push_back(command.argv0.value_or(command.program));
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  std::vector<char*> envp;
  char** env_ptr = environ;
  if (command.env) {
    env_text.reserve(command.env->size());
    for (const auto& [name, value] : *command.env) env_text.push_back(name + "=" + value);
    envp.reserve(env_text.size() + 1);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    env_ptr = envp.data();
  }

  pid_t pid = -1;
  std::pair<pid_t, UniqueFd> guard{-1, UniqueFd()};  // the group's guard, for end_with_program
  if (command.end_with_parent || command.end_with_program) {
    UniqueFd null_fd;
    const auto end_of = [&](Stdio mode, const PipePair& pipe, bool child_reads) {
      if (mode == Stdio::Piped) return child_reads ? pipe.read.get() : pipe.write.get();
      if (mode == Stdio::Null) {
        if (!null_fd) null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        return null_fd.get();
      }
      return -1;
    };
    const std::array<int, 3> ends = {end_of(command.stdin_mode, in, true),
                                     end_of(command.stdout_mode, out, false),
                                     end_of(command.stderr_mode, error, false)};
    Expected<pid_t> forked = err(platform::os_error(EAGAIN));
    // The guard is in place before the child's program runs: what the child starts in its group
    // is never left without one, and a child whose guard cannot be started is not started.
    BeforeExec start_guard;
    if (command.end_with_program) {
      start_guard = [&guard](pid_t group) { return spawn_group_guard(group, guard); };
    }
    const auto start = [&] { forked = fork_exec(command, ends, argv.data(), env_ptr, start_guard); };
    if (command.end_with_program) {
      if (!run_on_life_thread(start)) return err(platform::os_error(EAGAIN));
    } else {
      start();
    }
    if (!forked) {
      if (guard.first >= 0) end_group_guard(guard.first);  // its child's exec failed
      return std::move(forked).take_error();
    }
    pid = *forked;
  } else {
    const bool search_path = command.program.find('/') == std::string::npos;
    int rc =
        search_path
            ? posix_spawnp(&pid, command.program.c_str(), actions.get(), attr.get(), argv.data(), env_ptr)
            : posix_spawn(&pid, command.program.c_str(), actions.get(), attr.get(), argv.data(), env_ptr);
    if (rc != 0) return err(platform::os_error(rc));
  }

  UniqueFd pidfd(open_pidfd(pid));
  std::shared_ptr<Child> child(new Child(pid, std::move(pidfd), std::move(in.write),
                                         std::move(out.read),  // NOLINT
                                         std::move(error.read)));
  child->guard_.pid = guard.first;
  child->guard_.input = std::move(guard.second);
  return child;
}

Child::Child(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

Child::~Child() {
  std::lock_guard lock(mutex_);
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    signalled_ = true;
    reap_locked(true);
  }
  release_guard_locked(true);
}

void Child::release_guard_locked(bool always) {
  if (guard_.pid < 0 || (!always && (!status_ || group_has_live_member(pid_)))) return;
  end_group_guard(guard_.pid);
  guard_.input.reset();
  guard_.pid = -1;
}

void Child::release_guard_if_group_ended() {
  std::lock_guard lock(mutex_);
  release_guard_locked(false);
}

UniqueFd Child::take_stdin() {
  std::lock_guard lock(mutex_);
  return std::move(stdin_);
}
UniqueFd Child::take_stdout() {
  std::lock_guard lock(mutex_);
  return std::move(stdout_);
}
UniqueFd Child::take_stderr() {
  std::lock_guard lock(mutex_);
  return std::move(stderr_);
}

bool Child::reap_locked(bool block) {
  if (status_) {
    // What the child left in its group may have ended since: its guard then goes too, so that
    // it never outlives the group and signals a later group under the same id.
    release_guard_locked(false);
    return true;
  }
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) {
    if (r < 0 && errno == ECHILD) {
      // Someone else reaped it; its status is lost, so it counts as unknown.
      status_ = ExitStatus{std::nullopt, std::nullopt, signalled_};
      release_guard_locked(false);
      return true;
    }
    return false;
  }
  ExitStatus status;
  status.signal_sent_by_us = signalled_;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  status_ = status;
  release_guard_locked(false);
  return true;
}

std::optional<ExitStatus> Child::try_wait() {
  std::lock_guard lock(mutex_);
  if (reap_locked(false)) return status_;
  return std::nullopt;
}

ExitStatus Child::wait() {
  for (;;) {
    if (auto s = wait_for(std::chrono::hours(1))) return *s;
  }
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto s = try_wait()) return s;
    // Rounded up, so a wait never ends before its deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_.valid()) {
      // The pidfd turns readable when the child ends; the wait itself is lock-free so that
      // other threads can query or signal the child meanwhile.
      pollfd p{pidfd_.get(), POLLIN, 0};
      int ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
      ::poll(&p, 1, std::max(ms, 1));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

Status Child::signal_tree(int signal_number) {
  std::lock_guard lock(mutex_);
  if (!status_) signalled_ = true;
  if (::kill(-pid_, signal_number) != 0) return err(platform::os_error(errno));
  return {};
}

namespace {

// A member of the group that was sent SIGKILL ends as soon as the system runs it again; the
// wait for that is bounded only for one the system holds up (an uninterruptible sleep).
constexpr std::chrono::milliseconds kKilledGroupWait{5'000};

// Waits until no member of the group is left, or the time has come.
void await_group_end(pid_t group, std::chrono::steady_clock::time_point until) {
  while (group_has_live_member(group) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

ExitStatus Child::kill_tree() {
  (void)signal_tree(SIGKILL);
  const ExitStatus status = wait();
  await_group_end(pid_, std::chrono::steady_clock::now() + kKilledGroupWait);
  release_guard_if_group_ended();
  return status;
}

Status Child::kill_tree(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  Status killed = signal_tree(SIGKILL);
  const bool failed = !killed && is_running();
  (void)wait_for(grace);
  await_group_end(pid_, deadline);
  release_guard_if_group_ended();
  if (failed) return killed;
  return {};
}

ExitStatus Child::terminate_tree(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  if (!signal_tree(SIGTERM)) return wait();  // the group is empty: nothing is left to end
  (void)wait_for(grace);
  // The group's other members give no event when they end: look at short intervals whether
  // any is left, for what remains of the grace.
  while (group_has_live_member(pid_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Grandchildren that ignore SIGTERM must not linger.
  (void)signal_tree(SIGKILL);
  const ExitStatus status = wait();
  await_group_end(pid_, std::chrono::steady_clock::now() + kKilledGroupWait);
  release_guard_if_group_ended();
  return status;
}

void Child::set_record_id(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  record_id_ = std::move(id);
}

std::optional<std::string> Child::record_id() const {
  std::lock_guard lock(mutex_);
  return record_id_;
}

}  // namespace quorin::process
