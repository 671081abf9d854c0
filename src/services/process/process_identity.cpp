#include "services/process/process_identity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include "core/types/decimal.hpp"
#include "services/process/unique_fd.hpp"

namespace quorin::process {

namespace {

// A member that was sent SIGKILL ends as soon as the system runs it again; the wait for that
// is bounded only for one the system holds up (an uninterruptible sleep).
constexpr std::chrono::milliseconds kKilledWait{5'000};

std::string read_small_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[1024];
  ssize_t n = 0;
  do {
    n = ::read(fd, buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
// cutime cstime priority nice threads itrealvalue starttime ...": the name may hold anything,
// so the fields are read after its last ')'.
std::optional<ProcessListing> parse_stat(std::uint32_t pid, const std::string& text) {
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessListing listing;
  listing.pid = pid;
  long parent = 0, group = 0, session = 0;
  unsigned long long start = 0;
  if (std::sscanf(text.c_str() + close + 1,
                  " %c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &listing.state, &parent, &group, &session, &start) != 5) {
    return std::nullopt;
  }
  listing.group = static_cast<std::uint32_t>(group);
  listing.session = static_cast<std::uint32_t>(session);
  listing.start_ticks = start;
  return listing;
}

int open_pidfd(std::uint32_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool send_through(int pidfd, int signal_number) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0) == 0;
#else
  (void)pidfd;
  (void)signal_number;
  return false;
#endif
}

// Waits until each process behind the handles has ended, or the time has come.
void await_ends(std::vector<UniqueFd>& handles) {
  const auto until = std::chrono::steady_clock::now() + kKilledWait;
  for (UniqueFd& handle : handles) {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{handle.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
    }
  }
}

// The whole of a small /proc file (an argument vector is at most a few pages).
std::string read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > (1U << 20U)) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<std::string> argument_vector(std::uint32_t pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\0', at);
    argv.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return argv;
}

// True when every user id of the process (real, effective, saved, file system) is `uid`.
bool all_user_ids_are(std::uint32_t pid, uid_t uid) {
  const std::string status = read_proc_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  unsigned long ids[4] = {};
  if (std::sscanf(status.c_str() + at + 5, "%lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) != 4)
    return false;
  return std::all_of(std::begin(ids), std::end(ids), [&](unsigned long id) { return id == uid; });
}

bool is_interpreter(std::string_view program) {
  if (const auto slash = program.rfind('/'); slash != std::string_view::npos)
    program.remove_prefix(slash + 1);
  if (!program.starts_with("python")) return false;
  program.remove_prefix(6);
  return std::all_of(program.begin(), program.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The module's process, found again the same: still running from the same start, of this user,
// with the same arguments.
bool still_module_process(const ProcessIdentity& found, std::string_view module, uid_t uid) {
  auto listing = read_process_listing(found.pid);
  return listing && listing->state != 'Z' && listing->start_ticks == found.start_ticks &&
         all_user_ids_are(found.pid, uid) && runs_python_module(argument_vector(found.pid), module);
}

}  // namespace

bool runs_python_module(const std::vector<std::string>& argv, std::string_view module) {
  if (argv.empty() || !is_interpreter(argv[0])) return false;
  // The interpreter's options without a value of their own, and those that take one.
  static constexpr std::string_view kFlags = "bBdEhiIOPqRsSuvVx";
  static constexpr std::string_view kTakesValue = "WX";
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view word = argv[i];
    if (word.size() < 2 || word[0] != '-' || word == "--") return false;  // a script, stdin, or the end
    if (word[1] == '-') continue;                                         // a long option
    for (std::size_t j = 1; j < word.size(); ++j) {
      const char flag = word[j];
      if (flag == 'm') {
        const std::string_view rest = word.substr(j + 1);
        if (!rest.empty()) return rest == module;
        return i + 1 < argv.size() && argv[i + 1] == module;
      }
      if (flag == 'c') return false;
      if (kTakesValue.find(flag) != std::string_view::npos) {
        if (j + 1 == word.size()) ++i;  // its value is the next word
        break;
      }
      if (kFlags.find(flag) == std::string_view::npos) return false;
    }
  }
  return false;
}

std::vector<ProcessIdentity> own_module_processes(std::string_view module) {
  const uid_t uid = ::getuid();
  const auto own = static_cast<std::uint32_t>(::getpid());
  const std::string boot = current_boot_id();
  std::vector<ProcessIdentity> found;
  for (const ProcessListing& p : list_processes()) {
    if (p.pid <= 1 || p.pid == own || p.state == 'Z') continue;
    if (!all_user_ids_are(p.pid, uid) || !runs_python_module(argument_vector(p.pid), module)) continue;
    found.push_back(ProcessIdentity{p.pid, p.start_ticks, boot});
  }
  return found;
}

std::vector<std::uint32_t> end_own_module_processes(std::string_view module,
                                                    std::chrono::milliseconds grace) {
  const uid_t uid = ::getuid();
  std::vector<std::uint32_t> signalled;
  std::vector<UniqueFd> handles;
  for (const ProcessIdentity& found : own_module_processes(module)) {
    UniqueFd handle(open_pidfd(found.pid));
    // Checked again through the handle's process: the id may have been taken by another since
    // the list was read.
    if (!handle || !still_module_process(found, module, uid)) continue;
    if (!send_through(handle.get(), SIGTERM)) continue;
    signalled.push_back(found.pid);
    handles.push_back(std::move(handle));
  }
  // Each handle is ready once its process has ended, so a TERM that ends them all ends the wait.
  const auto until = std::chrono::steady_clock::now() + grace;
  for (UniqueFd& handle : handles) {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{handle.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (ready > 0 || (ready == 0 && left.count() <= 0)) break;
      if (ready < 0 && errno != EINTR) break;
    }
  }
  for (UniqueFd& handle : handles) (void)send_through(handle.get(), SIGKILL);
  await_ends(handles);
  return signalled;
}

std::string current_boot_id() {
  std::string text = read_small_file("/proc/sys/kernel/random/boot_id");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::optional<ProcessListing> read_process_listing(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const std::string text = read_small_file(path.c_str());
  if (text.empty()) return std::nullopt;
  return parse_stat(pid, text);
}

bool any_process(const std::function<bool(const ProcessListing&)>& match) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const auto pid = parse_decimal<std::uint32_t>(entry->d_name);
    if (!pid) continue;
    auto listing = read_process_listing(*pid);
    if (listing && match(*listing)) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

std::vector<ProcessListing> list_processes() {
  std::vector<ProcessListing> out;
  (void)any_process([&](const ProcessListing& listing) {
    out.push_back(listing);
    return false;
  });
  return out;
}

std::optional<ProcessIdentity> identify_process(std::uint32_t pid) {
  auto listing = read_process_listing(pid);
  if (!listing) return std::nullopt;
  return ProcessIdentity{pid, listing->start_ticks, current_boot_id()};
}

bool is_running(const ProcessIdentity& process) {
  auto listing = read_process_listing(process.pid);
  return listing && listing->state != 'Z' && listing->start_ticks == process.start_ticks &&
         process.boot_id == current_boot_id();
}

std::vector<std::uint32_t> end_left_over_group(const ProcessIdentity& leader, std::uint32_t session) {
  std::vector<std::uint32_t> signalled;
  if (leader.pid <= 1 || leader.boot_id.empty() || leader.boot_id != current_boot_id()) return signalled;
  const auto own = static_cast<std::uint32_t>(::getpid());
  // A process that holds the leader's id now but is not the leader shows that the id was free
  // again: nothing of the leader's group is left, and that process is a stranger.
  if (auto now = read_process_listing(leader.pid); now && now->start_ticks != leader.start_ticks) {
    return signalled;
  }
  const auto belongs = [&](const ProcessListing& p) {
    if (p.state == 'Z' || p.pid == own || p.pid <= 1) return false;
    if (p.pid == leader.pid) return p.start_ticks == leader.start_ticks;
    return p.group == leader.pid && p.session == session && p.start_ticks >= leader.start_ticks;
  };
  std::vector<UniqueFd> handles;
  std::set<std::uint32_t> seen;
  // A member may fork while the list is read: the list is read again until it shows no new one.
  for (int round = 0; round < 8; ++round) {
    bool found = false;
    for (const ProcessListing& p : list_processes()) {
      if (seen.contains(p.pid) || !belongs(p)) continue;
      UniqueFd handle(open_pidfd(p.pid));
      if (!handle) continue;
      // Checked again through the handle's process: the id may have been taken by another since
      // the list was read.
      auto again = read_process_listing(p.pid);
      if (!again || !belongs(*again) || again->start_ticks != p.start_ticks) continue;
      if (!send_through(handle.get(), SIGKILL)) continue;
      seen.insert(p.pid);
      signalled.push_back(p.pid);
      handles.push_back(std::move(handle));
      found = true;
    }
    if (!found) break;
  }
  await_ends(handles);
  return signalled;
}

}  // namespace quorin::process
