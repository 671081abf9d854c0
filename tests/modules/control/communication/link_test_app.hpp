#pragma once
// An application handle for the robot-link tests: a real runtime for the start's background
// task, events recorded in order, and waiting for an event by name.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "main/app/async_runtime.hpp"
#include "main/json/json.hpp"

namespace quorin::test {

struct LinkEvent {
  std::string name;
  json::Value payload;
};

class LinkTestApp final : public AppHandle {
 public:
  void emit(std::string_view event, json::Value payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(LinkEvent{std::string(event), std::move(payload)});
    }
    changed_.notify_all();
  }
  StateRegistry& states() override { return states_; }
  AsyncRuntime& runtime() override { return runtime_; }
  WindowControl* window(std::string_view) override { return nullptr; }
  void exit(int) override {}
  void restart() override {}

  [[nodiscard]] std::vector<LinkEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Each event as NAME and its payload's JSON text.
  [[nodiscard]] std::vector<std::string> event_texts() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name + " " + json::to_string(e.payload));
    return out;
  }
  // Waits for the first event named `name` after the first `skip` events.
  [[nodiscard]] std::optional<LinkEvent> wait_for(
      std::string_view name, std::size_t skip = 0,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    std::optional<LinkEvent> found;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = skip; i < events_.size(); ++i) {
        if (events_[i].name == name) {
          found = events_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void wait_idle() { runtime_.wait_idle(); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LinkEvent> events_;
  StateRegistry states_;
  // Declared last: its tasks end before the members they use.
  ThreadPoolRuntime runtime_;
};

}  // namespace quorin::test
