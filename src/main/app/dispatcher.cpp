#include "main/app/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "core/handle/run_turns.hpp"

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

// The task that decodes a call's arguments and answers it, wherever it runs.
auto answer_task(AppHandle& app, Runner run, CommandCall call) {
  return [&app, run, call = std::move(call)] {
    const CallContext context{app, call.name, call.args};
    answer(run, context, call);
  };
}

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.as_object();
  const auto found = members.find(key);
  return found == members.end() ? nullptr : &found->second;
}

bool reads(const Runner& run, std::string_view key) {
  return std::any_of(run.arguments.begin(), run.arguments.end(),
                     [key](const ArgumentKey& argument) { return argument.key == key; });
}

// The nickname a call's run is kept under, as the row's body reads it: a stop's own argument, a
// start's in its config (the turn takes its bare form). A call that names none shares the turn
// of the calls that name none, and its body refuses it.
std::string_view run_nickname(const Runner& run, const std::optional<json::Value>& args) {
  if (!args) return {};
  const json::Value* nickname = nullptr;
  if (reads(run, "nickname")) {
    nickname = member(*args, "nickname");
  } else if (const json::Value* config = reads(run, "config") ? member(*args, "config") : nullptr) {
    nickname = member(*config, "nickname");
  }
  if (nickname == nullptr || !nickname->is_string()) return {};
  return nickname->as_string();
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
      app.runtime().spawn(answer_task(app, found->run, std::move(call)));
      return true;
    case Runs::InTurn: {
      const std::string nickname(run_nickname(found->run, call.args));
      RunTurns::of(app)->add(app, found->turn, nickname, answer_task(app, found->run, std::move(call)));
      return true;
    }
  }
  return false;
}

}  // namespace command

bool invoke_handler(AppHandle& app, CommandCall call) {
  return command::dispatch(app, std::move(call), command::commands_by_name());
}

}  // namespace quorin
