#pragma once
// Shared state of the robot link: which robots the user connected, and the robot host run the
// program started for each robot. Both live for the whole run behind their own lock.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/models/robot_connection.hpp"
#include "modules/control/services/communication/run_watches.hpp"
#include "modules/control/services/communication/ssh_session.hpp"

namespace quorin {

// The limits of the robot link.
struct LinkLimits {
  // The time each command has for its work on the robot: logins, command lines, reads.
  std::chrono::milliseconds command = ssh_service::kCommandLimit;
  // How long a kept session may stay idle before it is ended.
  std::chrono::milliseconds idle = ssh_service::SessionPool::kIdleLimit;
};

// Robot nickname to connected flag: `connect` sets it, `disconnect` clears it. A flag is not a
// live connection; the status checks keep their sessions in `idle` between calls.
struct SshSessions {
  SshSessions() = default;
  explicit SshSessions(const LinkLimits& limits) : idle(limits.idle), limits_(limits) {}

  [[nodiscard]] LinkLimits limits() const {
    std::lock_guard lock(mutex);
    return limits_;
  }
  void set_limits(const LinkLimits& limits) {
    {
      std::lock_guard lock(mutex);
      limits_ = limits;
    }
    idle.set_idle_limit(limits.idle);
  }

  mutable std::mutex mutex;
  std::map<std::string, bool, std::less<>> connected;
  ssh_service::SessionPool idle;

 private:
  LinkLimits limits_;
};

// The robot computer a login reaches: its address (ASCII letters in lower case) and the login
// name, whatever the nickname and the port. Two nicknames for one computer share it.
[[nodiscard]] inline std::string robot_computer(const RemoteConfig& config) {
  std::string key;
  for (const char c : config.remote_ip)
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  key.push_back('\n');
  key.append(config.username);
  return key;
}

// A robot host that a start launched, or may have launched: the token its processes carry in
// their environment, its process group once the start has read it (0 before), and the login
// it runs under, so that the program's exit can end it too.
struct RobotRun {
  std::string token;
  std::uint32_t group = 0;
  RemoteConfig login;
};

// Robot nickname to the robot host run the program started for it.
//
// The starts, stops and disconnects of one robot computer (robot_computer) take turns, in the
// order they asked: each waits until no other one of them works on that computer's hosts, and
// holds the turn until its own work there is done (a start until its background step has
// recorded the new host or ended it), so that two of them never act on the computer's hosts at
// once. The wait counts against the command's own deadline.
struct RobotProcesses {
  RobotProcesses() = default;
  // With the runs' watches kept in that file across restarts as well.
  explicit RobotProcesses(std::filesystem::path watch_file) : watches(std::move(watch_file)) {}

  std::mutex mutex;
  std::map<std::string, RobotRun, std::less<>> runs;
  // By robot computer: the last run started there whose whole end this program has not seen.
  ssh_service::RunWatches watches;

  // Held while a start, stop or disconnect works on the robot computer; released when dropped.
  using Turn = std::shared_ptr<void>;
  // Waits until the computer's turn comes and takes it; none when the deadline passes first.
  [[nodiscard]] Turn take_turn(const std::string& computer, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    const std::uint64_t ticket = next_ticket_++;
    auto& queue = queues_[computer];
    queue.push_back(ticket);
    const bool mine =
        turn_free_.wait_until(lock, deadline, [&] { return queues_[computer].front() == ticket; });
    if (!mine) {
      auto& waiting = queues_[computer];
      waiting.erase(std::find(waiting.begin(), waiting.end(), ticket));
      if (waiting.empty()) queues_.erase(computer);
      lock.unlock();
      turn_free_.notify_all();
      return nullptr;
    }
    return {this, [computer](void* self) { static_cast<RobotProcesses*>(self)->end_turn(computer); }};
  }

  // How many commands hold or wait for the computer's turn.
  [[nodiscard]] std::size_t turns_asked(const std::string& computer) {
    std::lock_guard lock(mutex);
    const auto it = queues_.find(computer);
    return it == queues_.end() ? 0 : it->second.size();
  }

 private:
  void end_turn(const std::string& computer) {
    {
      std::lock_guard lock(mutex);
      auto& queue = queues_[computer];
      queue.pop_front();
      if (queue.empty()) queues_.erase(computer);
    }
    turn_free_.notify_all();
  }

  std::condition_variable turn_free_;
  std::uint64_t next_ticket_ = 0;
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> queues_;
};

}  // namespace quorin
