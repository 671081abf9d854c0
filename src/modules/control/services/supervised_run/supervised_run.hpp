#pragma once
// The start of a supervised run (local teleoperation, remote teleoperation and inference, the
// kiosk's robot host): the child is spawned, its run gets its command-log row, its output is
// handled and it is supervised (services/process/supervise.hpp). What differs between the
// starters comes in as their rules: when the row is made, what each failure says, their own steps
// once the child runs, how its output is shown.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/handle/app_handle.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "modules/log/services/command_log_recording.hpp"
#include "services/process/child.hpp"
#include "services/process/child_table.hpp"
#include "services/process/done.hpp"
#include "services/process/exit_monitor.hpp"

namespace quorin::supervised_run {

// When the run's command-log row is made.
enum class RowTime {
  // Once the child runs: a child that cannot be spawned leaves no row.
  AfterSpawn,
  // Before the child is spawned: a start that fails later is on record, its row closed as
  // "failed" with the start's error.
  BeforeSpawn,
};

// Each of the child's two output pipes to an output pipeline of its own, whose lines go out as
// the event (and to the program's own standard output and error, with `terminal`).
struct PipeRelays {
  std::string stdout_prefix;
  std::string stderr_prefix;
  events::Event<events::Text> event;
  bool terminal = false;
};
// Output handled otherwise: starts the handling of the child's output; the run's table keeps
// the completions it returns.
using OutputHandling =
    std::function<std::vector<process::Done>(const std::shared_ptr<process::Child>& child)>;

struct RunStart {
  std::string nickname;
  process::ChildCommand command;
  // The run's row, made only with a connection.
  command_log_service::CommandLogStart row;
  RowTime row_time = RowTime::AfterSpawn;
  // The start's error for a child that could not be spawned, made from the system's text.
  std::function<std::string(std::string_view error)> spawn_failure;
  // The start's error for a row that could not be made, made from the database's text.
  std::function<std::string(std::string_view error)> row_failure;
  // The starter's own steps once the child runs and has its row, before it is supervised. An
  // error ends the child, closes the row with the error's text and fails the start with it;
  // `abandoned` is then told the child's process id.
  std::function<Status(const process::Child& child)> started;
  std::function<void(std::uint32_t pid)> abandoned;
  std::variant<OutputHandling, PipeRelays> output;
  // The event sent when the child ends by itself, with {"exit_code", "message": exit_message,
  // "nickname"}; none sends no event.
  std::optional<events::Event<events::ExitKeys>> exit_event;
  std::string exit_message;
  // Told the process id of a child that ended by itself, before its row is closed.
  std::function<void(std::uint32_t pid)> on_exit;
  process::MonitorTiming timing;
};

// Spawns the child, makes its row (in the order `row_time` says), takes its output pipes, runs
// the starter's steps and takes the child into supervision under its nickname in `table`. The
// error is the failed step's text as the starter's rules make it; a child spawned by a start
// that fails is ended, and a row made by it closed as "failed" with the error. `app` must
// outlive the child's threads.
[[nodiscard]] Status start_supervised_run(AppHandle& app, const std::shared_ptr<process::ChildTable>& table,
                                          const std::optional<db::SharedConnection>& connection,
                                          RunStart run);

}  // namespace quorin::supervised_run
