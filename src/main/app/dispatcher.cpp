#include "main/app/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace quorin {

namespace command {

namespace {

// A body that throws still answers its call, so the page never waits for an answer forever.
void answer(Runner run, const CallContext& context, const CommandCall& call) {
  try {
    call.reply(run.call(context));
  } catch (const std::exception& e) {
    call.reply(err("Command " + std::string(context.command) + " failed: " + e.what()));
  }
}

}  // namespace

const Command* find_command(std::span<const Command> by_name, std::string_view name) noexcept {
  const auto found = std::lower_bound(by_name.begin(), by_name.end(), name,
                                      [](const Command& row, std::string_view n) { return row.name < n; });
  return found != by_name.end() && found->name == name ? &*found : nullptr;
}

const Command* find_command(std::string_view name) noexcept { return find_command(commands_by_name(), name); }

bool dispatch(AppHandle& app, CommandCall call, std::span<const Command> by_name) {
  const Command* found = find_command(by_name, call.name);
  if (found == nullptr) return false;
  switch (found->runs) {
    case Runs::EventLoop: {
      const CallContext context{app, call.name, call.args};
      answer(found->run, context, call);
      return true;
    }
    case Runs::Async:
      // Arguments are decoded on the runtime, never on the event-loop thread.
      app.runtime().spawn([&app, run = found->run, call = std::move(call)] {
        const CallContext context{app, call.name, call.args};
        answer(run, context, call);
      });
      return true;
  }
  return false;
}

}  // namespace command

bool invoke_handler(AppHandle& app, CommandCall call) {
  return command::dispatch(app, std::move(call), command::commands_by_name());
}

}  // namespace quorin
