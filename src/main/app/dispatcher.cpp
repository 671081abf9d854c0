#include "main/app/dispatcher.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/platform/console.hpp"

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

// The calls of each run waiting for their turn, in the order they came, one set per app. A
// run's first call starts one task that answers its calls one after another until none is left,
// so a run's calls hold one thread between them, and a run whose calls all answered leaves no
// entry.
class Turns : public std::enable_shared_from_this<Turns> {
 public:
  // The kind of run and the robot's nickname.
  using Key = std::pair<std::string, std::string>;

  static std::shared_ptr<Turns> of(AppHandle& app) {
    if (auto kept = app.states().try_get<Turns>()) return kept;
    (void)app.states().manage(std::make_shared<Turns>());  // another thread's may have come first
    return app.states().try_get<Turns>();
  }

  void add(AppHandle& app, Key key, std::function<void()> call) {
    {
      std::lock_guard lock(mutex_);
      auto [entry, fresh] = waiting_.try_emplace(key);
      entry->second.push_back(std::move(call));
      if (!fresh) return;
    }
    app.runtime().spawn([self = shared_from_this(), key = std::move(key)] { self->answer_all(key); });
  }

 private:
  void answer_all(const Key& key) {
    for (;;) {
      std::function<void()> call;
      {
        std::lock_guard lock(mutex_);
        auto entry = waiting_.find(key);
        call = std::move(entry->second.front());
      }
      try {
        call();
      } catch (...) {
        // The call answers its own failures; whatever else it throws must not keep the run's
        // later calls from their turn.
        platform::err_line("A command of a run's turn failed without an answer");
      }
      std::lock_guard lock(mutex_);
      auto entry = waiting_.find(key);
      entry->second.pop_front();
      if (entry->second.empty()) {
        waiting_.erase(entry);
        return;
      }
    }
  }

  std::mutex mutex_;
  std::map<Key, std::deque<std::function<void()>>> waiting_;
};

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

// The name a call's run is kept under: the nickname the row's body reads (a stop's own
// argument, a start's in its config) with one leading "@" removed. A call that names none
// shares the turn of the calls that name none, and its body refuses it.
std::string run_nickname(const Runner& run, const std::optional<json::Value>& args) {
  if (!args) return {};
  const json::Value* nickname = nullptr;
  if (reads(run, "nickname")) {
    nickname = member(*args, "nickname");
  } else if (const json::Value* config = reads(run, "config") ? member(*args, "config") : nullptr) {
    nickname = member(*config, "nickname");
  }
  if (nickname == nullptr || !nickname->is_string()) return {};
  std::string_view name = nickname->as_string();
  if (name.starts_with('@')) name.remove_prefix(1);
  return std::string(name);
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
    case Runs::InTurn: {
      Turns::Key key{std::string(found->turn), run_nickname(found->run, call.args)};
      Turns::of(app)->add(app, std::move(key), [&app, run = found->run, call = std::move(call)] {
        const CallContext context{app, call.name, call.args};
        answer(run, context, call);
      });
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
