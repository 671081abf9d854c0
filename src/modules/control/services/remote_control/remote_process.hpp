#pragma once
// Shared tables of the children that drive a robot over the network, keyed by robot nickname.
// An entry (the table's Child) carries the child, its stop flag and its command-log row id.

#include <mutex>

#include "services/process/child_table.hpp"
#include "services/process/exit_monitor.hpp"

namespace quorin {

struct RemoteProcessTable : process::ChildTable {
  // Starts of one table run one at a time, so two overlapping starts for one nickname end with
  // the second replacing the first (stopped) rather than both running. Never taken by a stop.
  std::mutex start_mutex;
  // When the exit monitors of this table's children look; shortened only by tests.
  process::MonitorTiming monitor_timing;
};

struct RemoteTeleopProcess : RemoteProcessTable {};
struct RemoteInferenceProcess : RemoteProcessTable {};

}  // namespace quorin
