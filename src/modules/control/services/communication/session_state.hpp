#pragma once
// Shared state of the robot link: which robots the user connected, and the process group of
// the robot host module each robot runs. Both live for the whole run behind their own lock.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "modules/control/services/communication/ssh_session.hpp"

namespace quorin {

// Robot nickname to connected flag: `connect` sets it, `disconnect` clears it. A flag is not a
// live connection; the status checks keep their sessions in `idle` between calls.
struct SshSessions {
  std::mutex mutex;
  std::map<std::string, bool, std::less<>> connected;
  ssh::SessionPool idle;
};

// Robot nickname to the process group id of the robot host module running on the robot.
struct RobotProcesses {
  std::mutex mutex;
  std::map<std::string, std::uint32_t, std::less<>> pids;
};

}  // namespace quorin
