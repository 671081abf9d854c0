#pragma once
// Shared table of local teleoperation children, keyed by robot nickname. An entry (the table's
// Child) carries the child, its stop flag and its command-log row id.

#include <mutex>

#include "services/process/child_table.hpp"
#include "services/process/exit_monitor.hpp"

namespace quorin {

// A distinct type per table, so that each is registered and handed to commands on its own.
struct TeleopProcess : process::ChildTable {
  // Starts run one at a time, so two overlapping starts for one nickname can never both end up
  // running: the later one finds the first in the table. Never taken by a stop or a query.
  std::mutex start_mutex;
  // When the exit monitors of this table's children look; shortened only by tests.
  process::MonitorTiming monitor_timing;
};

}  // namespace quorin
