#pragma once
// The recording application handle with a real thread-pool runtime, and calls that go through
// the dispatcher as the window shell makes them.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/json/json.hpp"
#include "main/app/async_runtime.hpp"
#include "main/app/dispatcher.hpp"
#include "support/recording_app.hpp"

namespace quorin::testing_support {

class TestApp : public RecordingApp {
 public:
  TestApp() : RecordingApp(std::make_unique<ThreadPoolRuntime>()) {}

  // Blocks until no task of the runtime is queued or running.
  void wait_idle() { static_cast<ThreadPoolRuntime&>(runtime()).wait_idle(); }

  struct Answer {
    bool handled = false;
    std::optional<Expected<json::Value>> result;  // absent when the call was not answered
    std::thread::id answered_on;
  };

  // Calls the dispatcher over the given rows (sorted by name; the command interface by default)
  // and waits (at most a minute) for the answer of a handled call.
  Answer invoke(std::string name, std::optional<json::Value> args,
                std::span<const command::Command> by_name = command::commands_by_name()) {
    struct Slot {
      std::promise<void> done;
      std::optional<Expected<json::Value>> result;
      std::thread::id on;
    };
    auto slot = std::make_shared<Slot>();
    auto finished = slot->done.get_future();
    CommandCall call{std::move(name), std::move(args), [slot](Expected<json::Value> result) {
                       slot->result.emplace(std::move(result));
                       slot->on = std::this_thread::get_id();
                       slot->done.set_value();
                     }};
    Answer answer;
    answer.handled = command::dispatch(*this, std::move(call), by_name);
    if (!answer.handled) return answer;
    if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return answer;
    answer.result = std::move(slot->result);
    answer.answered_on = slot->on;
    return answer;
  }

  // The command's answer, or "not handled" / "no answer".
  [[nodiscard]] Expected<json::Value> call_value(std::string name, std::optional<json::Value> args) {
    Answer answer = invoke(std::move(name), std::move(args));
    if (!answer.handled) return err("not handled");
    if (!answer.result) return err("no answer");
    return std::move(*answer.result);
  }

  // The same with the arguments given as JSON text.
  [[nodiscard]] Expected<json::Value> call(std::string name, std::string_view args_json) {
    auto args = json::parse(args_json);
    if (!args) return err("bad test arguments: " + args.error());
    return call_value(std::move(name), std::optional<json::Value>(std::move(*args)));
  }
};

}  // namespace quorin::testing_support
