#pragma once
// The end of a child that no longer gets on: a value that measures its progress (bytes it
// wrote, bytes it stored) is looked at in short intervals, and a child whose value has not
// changed for the whole limit is killed with its process group, so that whatever waits for it
// (a worker holding a slot) is free again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quorin::process {

class Child;

// Whether a value that should keep changing has stood still for longer than a limit, told the
// value at the moments it is looked at.
class StallTracker {
 public:
  using Clock = std::chrono::steady_clock;
  StallTracker(std::chrono::milliseconds limit, Clock::time_point start, std::uint64_t value)
      : limit_(limit), changed_at_(start), value_(value) {}
  // Notes the value seen at `now`; true once it has not changed for longer than the limit.
  [[nodiscard]] bool stalled(std::uint64_t value, Clock::time_point now) {
    if (value != value_) {
      value_ = value;
      changed_at_ = now;
    }
    return now - changed_at_ > limit_;
  }

 private:
  std::chrono::milliseconds limit_;
  Clock::time_point changed_at_;
  std::uint64_t value_;
};

class StallWatch {
 public:
  // Starts watching the child at once; `progress` is called on the watch's own thread.
  StallWatch(std::shared_ptr<Child> child, std::function<std::uint64_t()> progress,
             std::chrono::milliseconds limit);
  // Ends the watch (the child is left as it is).
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // True once the watch has killed the child for standing still.
  [[nodiscard]] bool stalled() const;

 private:
  void run();

  std::shared_ptr<Child> child_;
  std::function<std::uint64_t()> progress_;
  std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ending_ = false;
  bool stalled_ = false;
  std::thread thread_;
};

}  // namespace quorin::process
