#pragma once
// The end of a child that no longer gets on: a value that measures its progress (bytes it
// wrote, bytes it stored) is looked at in short intervals, and a child whose value has not grown
// by the least progress within the whole limit is killed with its process group, so that
// whatever waits for it (a worker holding a slot) is free again.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quorin::process {

class Child;

// Whether a value that should keep growing has grown by less than the least progress for longer
// than a limit, told the value at the moments it is looked at. Growth is counted from the value
// at the last moment of progress, so that a trickle of a few bytes now and then never counts as
// progress however long it goes on; a value that shrinks (a file deleted or replaced) and grows
// again counts only once it grows beyond the most it ever had, so that writing the same bytes
// over and over is no progress either.
class StallTracker {
 public:
  using Clock = std::chrono::steady_clock;
  StallTracker(std::chrono::milliseconds limit, std::uint64_t least_progress, Clock::time_point start,
               std::uint64_t value)
      : limit_(limit),
        least_progress_(std::max<std::uint64_t>(1, least_progress)),
        progressed_at_(start),
        mark_(value) {}
  // Notes the value seen at `now`; true once it has not grown by the least progress for longer
  // than the limit.
  [[nodiscard]] bool stalled(std::uint64_t value, Clock::time_point now) {
    if (value > mark_ && value - mark_ >= least_progress_) {
      mark_ = value;
      progressed_at_ = now;
    }
    return now - progressed_at_ > limit_;
  }

 private:
  std::chrono::milliseconds limit_;
  std::uint64_t least_progress_;
  Clock::time_point progressed_at_;
  std::uint64_t mark_;
};

class StallWatch {
 public:
  // Starts watching the child at once; `progress` is called on the watch's own thread.
  StallWatch(std::shared_ptr<Child> child, std::function<std::uint64_t()> progress,
             std::chrono::milliseconds limit, std::uint64_t least_progress);
  // Ends the watch (the child is left as it is).
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // True from the moment the watch ends the child for standing still, set before the kill: a
  // child ended by the watch is never seen ended without it.
  [[nodiscard]] bool stalled() const;

 private:
  void run();

  std::shared_ptr<Child> child_;
  std::function<std::uint64_t()> progress_;
  std::chrono::milliseconds limit_;
  std::uint64_t least_progress_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ending_ = false;
  bool stalled_ = false;
  std::thread thread_;
};

}  // namespace quorin::process
