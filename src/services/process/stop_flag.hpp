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

  // Sleeps for up to `duration`; true as soon as a stop is requested (at once when it already was).
  [[nodiscard]] bool wait_for(std::chrono::milliseconds duration) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, duration, [this] { return is_requested(); });
  }

 private:
  std::atomic<bool> requested_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
};

using SharedStopFlag = std::shared_ptr<StopFlag>;

}  // namespace quorin::process
