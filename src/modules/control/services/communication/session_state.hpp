#pragma once
// Shared state of the robot link: which robots have an SSH session, and the process id of the
// robot host module each robot runs. Both live for the whole run behind their own lock.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quorin {

// Robot nickname to connected flag: `connect` sets it, `disconnect` clears it.
struct SshSessions {
  std::mutex mutex;
  std::map<std::string, bool, std::less<>> connected;
};

// Robot nickname to the process id of the robot host module running on the robot.
struct RobotProcesses {
  std::mutex mutex;
  std::map<std::string, std::uint32_t, std::less<>> pids;
};

}  // namespace quorin
