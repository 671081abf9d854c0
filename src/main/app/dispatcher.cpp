#include "main/app/dispatcher.hpp"

#include <exception>
#include <string>
#include <utility>

namespace quorin {

namespace {

// A body that throws still answers its call, so the page never waits for an answer forever.
void answer(command::Runner run, const command::CallContext& context, const CommandCall& call) {
  try {
    call.reply(run(context));
  } catch (const std::exception& e) {
    call.reply(err("Command " + std::string(context.command) + " failed: " + e.what()));
  }
}

}  // namespace

bool invoke_handler(AppHandle& app, CommandCall call) {
  const command::Command* found = command::find_command(call.name);
  if (found == nullptr) return false;
  switch (found->runs) {
    case command::Runs::EventLoop:
    case command::Runs::Inline: {
      const command::CallContext context{app, call.name, call.args};
      answer(found->run, context, call);
      return true;
    }
    case command::Runs::AsyncTask:
    case command::Runs::Async:
      // Arguments are decoded on the runtime, never on the event-loop thread.
      app.runtime().spawn([&app, run = found->run, call = std::move(call)] {
        const command::CallContext context{app, call.name, call.args};
        answer(run, context, call);
      });
      return true;
  }
  return false;
}

}  // namespace quorin
