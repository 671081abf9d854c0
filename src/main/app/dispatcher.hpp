#pragma once
// The command dispatcher: the one way from the page into the core.

#include <span>
#include <string_view>

#include "core/handle/app_handle.hpp"
#include "main/app/command_args.hpp"
#include "main/app/shell.hpp"

namespace quorin {

namespace command {

// Where a command's parameters are taken and its body runs.
enum class Runs {
  EventLoop,  // on the event-loop thread, inside the dispatcher's call
  Async,      // in a task on the runtime; the dispatcher's call returns at once
  // In a task on the runtime, after every earlier call of the same run has answered: the calls
  // that start and stop one run (the row's `turn` and the call's nickname) take their RunTurns
  // (core/handle/run_turns.hpp) in the order they came, so that a Stop sent after a Start is
  // never overtaken by it, and the dispatcher's call returns at once.
  InTurn,
};

struct Command {
  std::string_view name;
  Runs runs;
  Runner run;
  // For a command that runs in turn: the kind of run it starts or stops (run_kinds).
  std::string_view turn = {};
};

// Every command, grouped by subsystem.
[[nodiscard]] std::span<const Command> command_table() noexcept;
// The same rows sorted by name, as the dispatcher looks them up.
[[nodiscard]] std::span<const Command> commands_by_name() noexcept;

// The row of exactly this name in rows sorted by name, or nullptr. Allocates nothing.
[[nodiscard]] const Command* find_command(std::span<const Command> by_name, std::string_view name) noexcept;
// The command of exactly this name, or nullptr.
[[nodiscard]] const Command* find_command(std::string_view name) noexcept;

// True when the name is a row's of `by_name` (sorted by name); the call is then answered
// exactly once, now or later. False, without answering, for any other name.
[[nodiscard]] bool dispatch(AppHandle& app, CommandCall call, std::span<const Command> by_name);

}  // namespace command

// Dispatches over the command interface. For a name that is not a command's the shell answers
// "Command NAME not found".
[[nodiscard]] bool invoke_handler(AppHandle& app, CommandCall call);

}  // namespace quorin
