#pragma once
// Shared state of the robot link: which robots the user connected, and the process group of
// the robot host module each robot runs. Both live for the whole run behind their own lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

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

// Robot nickname to the process group id of the robot host module running on the robot.
//
// The starts, stops and disconnects of one robot take turns: each waits until no other one of
// them works on that robot's host, and holds the turn until its own work there is done (a start
// until its background step has stored the new host's id), so that two of them never act on
// the robot's hosts at once and every host they start is the one recorded here.
struct RobotProcesses {
  std::mutex mutex;
  std::map<std::string, std::uint32_t, std::less<>> pids;

  // Held while a start, stop or disconnect works on the robot; released when dropped.
  using Turn = std::shared_ptr<void>;
  // Waits until the robot's turn is free and takes it.
  [[nodiscard]] Turn take_turn(const std::string& nickname) {
    std::unique_lock lock(mutex);
    turn_free_.wait(lock, [&] { return !busy_.contains(nickname); });
    busy_.insert(nickname);
    return {this, [nickname](void* self) { static_cast<RobotProcesses*>(self)->end_turn(nickname); }};
  }

 private:
  void end_turn(const std::string& nickname) {
    {
      std::lock_guard lock(mutex);
      busy_.erase(nickname);
    }
    turn_free_.notify_all();
  }

  std::condition_variable turn_free_;
  std::set<std::string, std::less<>> busy_;
};

}  // namespace quorin
