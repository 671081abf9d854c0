#pragma once
// The exit monitor of a supervised child (teleoperation, inference, the kiosk's robot host).
//
// When the child is found ended, the monitor first ends the rest of its process group (SIGTERM,
// a short grace, SIGKILL), then emits the owner's exit event with "exit_code" added
// to the payload, removes the child from the owner's process table (only if the table still holds
// this very child, never a newer one started under the same nickname) and tells the owner's exit
// report the status, so that the module that started the child closes its own records. A child
// whose stop flag is requested before its end is told is left to its stop service: the monitor
// ends silently, and at once, since its sleeps wake on the flag. The end is told through the
// flag's `unless_requested`, so a stop that settles (table_stop.hpp) answers only after an end
// that was being told.
//
// The exit status is the child's own, taken when we reap it: a code it exited with, or, when a
// signal that the program did not send ended it, 128 + the signal number.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/handle/app_handle.hpp"
#include "core/json/json.hpp"
#include "services/process/child.hpp"
#include "services/process/child_table.hpp"
#include "services/process/done.hpp"

namespace quorin::process {

struct MonitorTiming {
  std::chrono::milliseconds initial_delay{15'000};
  std::chrono::milliseconds poll_interval{5'000};
  // Instead of looking at those intervals, the monitor wakes as soon as the child ends, so
  // that its table holds a child that has ended only while the report runs.
  bool at_exit = false;
};

// True while the child has not ended.
[[nodiscard]] bool is_process_running(Child& child);
// The exit status to record (ExitStatus::recorded_code), none while the child runs or when it
// ended on the program's own stop signal.
[[nodiscard]] std::optional<std::int32_t> query_exit_status(Child& child);

// Told the exit status (none when unknown) of a child that ended by itself, on the monitor's
// thread, after the exit event was sent and the table entry removed. The monitor's result turns
// ready once the report has returned.
using ExitReport = std::function<void(std::optional<std::int32_t> exit_status)>;

// The event sent when the child ends by itself; its payload gets "exit_code" set to the exit
// status (null when unknown).
struct ExitEvent {
  events::Event<events::ExitKeys> event;
  events::Payload<events::ExitKeys> payload;
};

// Starts the monitor thread of a child that has just been spawned, given its output handling
// and entered in `registry` under `nickname`; without an exit event it sends none. `app` must
// outlive the monitor (the program's handle lives as long as the process). The child's output
// threads, when given, have sent its last lines (or a moment has passed) before the exit event
// goes: a line of an ended child never follows its end. The result turns ready when the monitor
// and its report have finished.
Done watch_process(std::shared_ptr<Child> child, AppHandle& app, std::shared_ptr<ChildTable> registry,
                   std::string nickname, std::optional<ExitEvent> exit_event, ExitReport on_exit,
                   MonitorTiming timing = {}, std::vector<Done> output = {});

}  // namespace quorin::process
