#include "services/process/stall_watch.hpp"

#include <signal.h>

#include <algorithm>
#include <utility>

#include "services/process/child.hpp"

namespace quorin::process {

namespace {

// How often the progress is looked at: a quarter of the limit, at least every second.
std::chrono::milliseconds look_interval(std::chrono::milliseconds limit) {
  return std::clamp(limit / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

}  // namespace

StallWatch::StallWatch(std::shared_ptr<Child> child, std::function<std::uint64_t()> progress,
                       std::chrono::milliseconds limit, std::uint64_t least_progress)
    : child_(std::move(child)),
      progress_(std::move(progress)),
      limit_(limit),
      least_progress_(least_progress) {
  thread_ = std::thread([this] { run(); });
}

StallWatch::~StallWatch() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool StallWatch::stalled() const {
  std::lock_guard lock(mutex_);
  return stalled_;
}

void StallWatch::run() {
  const auto interval = look_interval(limit_);
  StallTracker tracker(limit_, least_progress_, StallTracker::Clock::now(), progress_());
  std::unique_lock lock(mutex_);
  for (;;) {
    if (changed_.wait_for(lock, interval, [this] { return ending_; })) return;
    lock.unlock();
    const std::uint64_t value = progress_();
    const bool over = tracker.stalled(value, StallTracker::Clock::now()) && child_->is_running();
    lock.lock();
    if (ending_) return;
    if (over) {
      // Marked before the kill: whoever sees the child end by it reads that it stood still.
      stalled_ = true;
      lock.unlock();
      (void)child_->signal_tree(SIGKILL);
      return;
    }
  }
}

}  // namespace quorin::process
