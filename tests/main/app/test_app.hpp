#pragma once
// An in-process application handle for tests of the core: a real state registry and runtime,
// events recorded in order, and an optional recording window.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "main/app/async_runtime.hpp"
#include "main/app/dispatcher.hpp"
#include "main/json/json.hpp"

namespace quorin::testing_support {

class RecordingWindow : public WindowControl {
 public:
  bool set_fullscreen(bool on) override { return record("fullscreen", on); }
  bool set_decorations(bool on) override { return record("decorations", on); }
  bool set_resizable(bool on) override { return record("resizable", on); }
  bool set_cursor_visible(bool on) override { return record("cursor", on); }

  std::vector<std::pair<std::string, bool>> calls;
  bool fail_all = false;

 private:
  bool record(std::string what, bool on) {
    calls.emplace_back(std::move(what), on);
    return !fail_all;
  }
};

class TestApp : public AppHandle {
 public:
  void emit(std::string_view event, json::Value payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
  }
  StateRegistry& states() override { return states_; }
  AsyncRuntime& runtime() override { return runtime_; }
  WindowControl* window(std::string_view label) override {
    return main_window && label == "main" ? &*main_window : nullptr;
  }
  void exit(int) override {}
  void restart() override {}

  std::optional<RecordingWindow> main_window;

  void wait_idle() { runtime_.wait_idle(); }

  // The events emitted so far, in order.
  [[nodiscard]] std::vector<std::pair<std::string, json::Value>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  struct Answer {
    bool handled = false;
    std::optional<Expected<json::Value>> result;  // absent when the call was not answered
    std::thread::id answered_on;
  };

  // Calls the dispatcher over the given rows (sorted by name; the command interface by default)
  // and waits (at most 10 s) for the answer of a handled call.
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
    if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return answer;
    answer.result = std::move(slot->result);
    answer.answered_on = slot->on;
    return answer;
  }

 private:
  StateRegistry states_;
  ThreadPoolRuntime runtime_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

}  // namespace quorin::testing_support
