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

}  // namespace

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
