#pragma once
// The stop flag of one supervised child, shared by its process-table entry, its output pipeline
// and its exit monitor. A stop service requests it just before it ends the child; nothing ever
// clears it. Waiters (the exit monitor's sleeps) wake as soon as it is requested, so no thread
// outlives a stopped child by more than a moment.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace quorin::process {

class StopFlag {
 public:
  void request() {
    {
      std::lock_guard lock(mutex_);
      requested_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }

  [[nodiscard]] bool is_requested() const noexcept { return requested_.load(std::memory_order_acquire); }

  // Does `act` unless a stop was requested, and false then. Once a request is made, nothing
  // starts this way, and `settle` waits for what had started (a stopped child's last output
  // line is sent before what its stop service sends once it has settled).
  template <class Act>
  bool unless_requested(Act&& act) const {
    std::lock_guard lock(acting_);
    if (is_requested()) return false;
    std::forward<Act>(act)();
    return true;
  }

  // After a request: true once nothing done through `unless_requested` is under way any more,
  // false when something still was after `bound`. The request itself never waits for it.
  [[nodiscard]] bool settle(std::chrono::milliseconds bound) const {
    std::unique_lock lock(acting_, std::defer_lock);
    return lock.try_lock_for(bound);
  }

  // Sleeps for up to `duration`; true as soon as a stop is requested (at once when it already was).
  [[nodiscard]] bool wait_for(std::chrono::milliseconds duration) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, duration, [this] { return is_requested(); });
  }

 private:
  std::atomic<bool> requested_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable std::timed_mutex acting_;
};

using SharedStopFlag = std::shared_ptr<StopFlag>;

}  // namespace quorin::process
