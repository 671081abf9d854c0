#pragma once
// The supervision of a child that drives a robot (teleoperation, inference, the kiosk's robot
// host): once spawned, its record notes the process, its output handling starts, it enters its
// table under its nickname and an exit monitor watches it, whose report closes the record. The
// record is the owner's: the module that keeps it (the command log) passes in how it is noted
// and closed, so that this layer knows only the record's id, which the child keeps for the
// owner's stop (Child::record_id).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/handle/app_handle.hpp"
#include "services/process/child.hpp"
#include "services/process/child_table.hpp"
#include "services/process/done.hpp"
#include "services/process/exit_monitor.hpp"

namespace quorin::process {

// How the owner records a supervised run.
struct RunRecording {
  // The id of the run's record; none when the run has none.
  std::optional<std::string> id;
  // Notes which process runs for the record `id` (called only with a record).
  std::function<void(std::string_view id, std::uint32_t pid)> note_process;
  // The exit monitor's report, which closes the record once the child has ended by itself.
  ExitReport on_exit;
};

struct Supervision {
  std::string nickname;
  // Starts the handling of the child's output; the table keeps the completions it returns.
  std::function<std::vector<Done>(const std::shared_ptr<Child>& child)> start_output;
  // The event the monitor sends when the child ends by itself, with the payload {"exit_code":
  // the exit status or null, "message": exit_message, "nickname": the nickname}; none sends no
  // event.
  std::optional<events::Event<events::ExitKeys>> exit_event;
  std::string exit_message;
  RunRecording recording;
  MonitorTiming timing;
};

// The arguments joined with single blanks: the command text of a supervised run's record.
[[nodiscard]] std::string join_command(const std::vector<std::string>& args);

// Takes a spawned child into supervision: gives it its record id, notes its process, starts its
// output handling, enters it in the table under the nickname (replacing an entry there) and
// starts its exit monitor. `app` must outlive the child's threads.
void supervise(AppHandle& app, const std::shared_ptr<ChildTable>& table, std::shared_ptr<Child> child,
               Supervision supervision);

}  // namespace quorin::process
