#pragma once
// The command dispatcher: the one way from the page into the core.

#include <span>
#include <string_view>

#include "main/app/command_args.hpp"
#include "main/app/shell.hpp"
#include "main/handle/app_handle.hpp"

namespace quorin {

namespace command {

// Where a command runs.
enum class Runs {
  EventLoop,  // its entry routine, on the event-loop thread inside the dispatcher's call
  AsyncTask,  // its entry routine starts one task on the runtime and returns
  Async,      // a task on the runtime takes the parameters and runs the body
  Inline,     // taken and run by the dispatcher itself on the event-loop thread
};

using Runner = Expected<json::Value> (*)(const CallContext& call);

struct Command {
  std::string_view name;
  Runs runs;
  Runner run;
};

// The command of exactly this name, or nullptr. Selects by length first; allocates nothing.
[[nodiscard]] const Command* find_command(std::string_view name) noexcept;
// Every command, grouped by subsystem.
[[nodiscard]] std::span<const Command> command_table() noexcept;

}  // namespace command

// True when the name is a command's; the call is then answered exactly once, now or later.
// False, without answering, for any other name: the shell answers "Command NAME not found".
[[nodiscard]] bool invoke_handler(AppHandle& app, CommandCall call);

}  // namespace quorin
