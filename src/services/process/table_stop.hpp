#pragma once
// Stopping the children of a process table: one by its nickname (teleoperation, remote
// teleoperation and inference; the kiosk host stops its own), or all of them at the program's
// end (the kiosk host's table among them).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "services/process/child_table.hpp"
#include "services/process/done.hpp"

namespace quorin::process {

class Child;     // the child-process layer, child.hpp
class StopFlag;  // stop_flag.hpp

struct StopOutcome {
  bool found = false;
  std::optional<std::string> kill_error;  // the system's text when the kill failed
  Done recorded;                          // turns ready once the stop's record is written
};

// What a stop records of a child it is about to end (its command-log row, closed while it
// still runs); the Done turns ready once that is written. An empty one records nothing.
using StopRecord = std::function<Done(Child&)>;

// A killed process group is normally gone at once; this only bounds a stop that hangs.
inline constexpr std::chrono::milliseconds kKillWait{5'000};

// How long a stop waits, after its request, for a line or an end of the child that was being
// sent: a moment's work, so this only bounds an app that holds its events.
inline constexpr std::chrono::milliseconds kSettleWait{2'000};

// After a stop's request: waits (at most `bound`) until nothing the child's output handling
// or exit monitor sends through the flag's `unless_requested` is under way, so that no line or
// end of the stopped child follows what the stop's caller sends next (its answer, a new start's
// answer). Prints a line on standard error when something was still being sent.
void settle_stopped(const StopFlag& flag, std::chrono::milliseconds bound = kSettleWait);

// Removes the nickname's child under the table's lock, and then, with the lock released so
// that other starts, stops and queries of the table go on meanwhile: requests its stop flag
// (its output handling and exit monitor then end without reporting), records its stop while it
// still runs, kills its process group and reaps it, waiting at most kill_wait for a child that
// outlives the kill, and settles (settle_stopped, at most settle_wait) before it returns.
[[nodiscard]] StopOutcome stop_table_child(ChildTable& table, std::string_view nickname,
                                           const StopRecord& record,
                                           std::chrono::milliseconds kill_wait = kKillWait,
                                           std::chrono::milliseconds settle_wait = kSettleWait);

// Stops every child of the table as stop_table_child does, then waits until their stops are
// recorded and every thread of the table's children has ended. For the program's end.
void stop_all_table_children(ChildTable& table, const StopRecord& record);

}  // namespace quorin::process
