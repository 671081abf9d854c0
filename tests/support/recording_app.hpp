#pragma once
// The application handle of the tests: events recorded in order (with waits on them), a real
// state registry, a runtime of the test's choice (tasks run inline unless one is given), an
// optional recording main window, and the exit and restart requests it was asked for.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/handle/app_handle.hpp"
#include "core/json/json.hpp"

namespace quorin::testing_support {

struct SentEvent {
  std::string name;
  json::Value payload;
};

// Runs each task on the caller's thread, before spawn returns.
class InlineRuntime final : public AsyncRuntime {
 public:
  void spawn(std::function<void()> task) override { task(); }
  void spawn_blocking(std::function<void()> task) override { task(); }
};

// Records what the core asked of the window; every call fails while fail_all is set.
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

class RecordingApp : public AppHandle {
 public:
  RecordingApp() : runtime_(std::make_unique<InlineRuntime>()) {}
  explicit RecordingApp(std::unique_ptr<AsyncRuntime> runtime) : runtime_(std::move(runtime)) {}
  RecordingApp(const RecordingApp&) = delete;
  RecordingApp& operator=(const RecordingApp&) = delete;
  // The runtime's tasks end first, while what they use is still there.
  ~RecordingApp() override { runtime_.reset(); }

  void send(std::string_view event, json::Value payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(SentEvent{std::string(event), std::move(payload)});
    }
    changed_.notify_all();
  }
  StateRegistry& states() override { return states_; }
  AsyncRuntime& runtime() override { return *runtime_; }
  WindowControl* window(std::string_view label) override {
    return main_window && label == "main" ? &*main_window : nullptr;
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
  }
  void restart() override {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }

  // The main window, when the test gives the app one.
  std::optional<RecordingWindow> main_window;

  // The events sent so far, in order.
  [[nodiscard]] std::vector<SentEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payloads of the events named `name`, in order.
  [[nodiscard]] std::vector<json::Value> payloads(std::string_view name) const {
    std::vector<json::Value> out;
    for (const auto& e : events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  // The string payloads of the events named `name`, in order.
  [[nodiscard]] std::vector<std::string> texts(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name == name && e.payload.is_string()) out.push_back(e.payload.as_string());
    }
    return out;
  }
  // Each event as NAME and its payload's JSON text.
  [[nodiscard]] std::vector<std::string> event_texts() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name + " " + json::to_string(e.payload));
    return out;
  }
  // Waits for the first event named `name` after the first `skip` events.
  [[nodiscard]] std::optional<SentEvent> wait_for(
      std::string_view name, std::size_t skip = 0,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    std::optional<SentEvent> found;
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
  // Waits until one of the events sent so far satisfies `match`.
  bool wait_for_event(const std::function<bool(const SentEvent&)>& match,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return std::any_of(events_.begin(), events_.end(), match); });
  }
  // Waits until at least `count` events have been sent.
  bool wait_for_events(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

  [[nodiscard]] std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  [[nodiscard]] int restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  void clear_exits() {
    std::lock_guard lock(mutex_);
    exits_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<SentEvent> events_;
  std::vector<int> exits_;
  int restarts_ = 0;
  StateRegistry states_;
  std::unique_ptr<AsyncRuntime> runtime_;
};

// The test app, which can keep one sender of an event inside emit: a thread that still uses the
// handle while the test looks at what the rest of the program does.
template <class Base>
class HoldingApp : public Base {
 public:
  // The next emit of `event` waits there until release(), or at most `limit` (a bound for a test
  // that fails before it releases).
  void hold_next(std::string event, std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    held_event_ = std::move(event);
    limit_ = limit;
    released_ = false;
  }
  [[nodiscard]] bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return holding_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  void send(std::string_view event, json::Value payload) override {
    {
      std::unique_lock lock(mutex_);
      if (held_event_ && *held_event_ == event) {
        held_event_.reset();
        holding_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, limit_, [&] { return released_; });
        holding_ = false;
      }
    }
    Base::send(event, std::move(payload));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> held_event_;
  std::chrono::milliseconds limit_{0};
  bool holding_ = false;
  bool released_ = false;
};

}  // namespace quorin::testing_support
