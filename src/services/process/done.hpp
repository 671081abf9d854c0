#pragma once
// Becomes ready once the detached threads of one piece of background work (an output pipeline,
// an exit monitor with its command-log completion) have finished. Callers may drop it: the
// threads never wait for anyone. Tests and shutdown paths wait on it.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace quorin::process {

class Done {
 public:
  Done() = default;
  explicit Done(std::shared_future<void> done) : done_(std::move(done)) {}
  // True when the work has finished (at once for work that never started).
  [[nodiscard]] bool wait_for(std::chrono::milliseconds timeout) const {
    return !done_.valid() || done_.wait_for(timeout) == std::future_status::ready;
  }
  void wait() const {
    if (done_.valid()) done_.wait();
  }

 private:
  std::shared_future<void> done_;
};

// Counts the live threads of one piece of work; the last one to finish makes its Done ready.
// The starter holds a share of its own (add() before starting threads, finish() after) so that
// an early thread cannot finish the group while others are still being started.
class ThreadGroup {
 public:
  ThreadGroup() : done_(promise_.get_future().share()) {}
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  void add() { live_.fetch_add(1); }
  void finish() {
    if (live_.fetch_sub(1) == 1) promise_.set_value();
  }
  [[nodiscard]] Done done() const { return Done(done_); }

 private:
  std::atomic<int> live_{0};
  std::promise<void> promise_;
  std::shared_future<void> done_;
};

// Starts a detached thread running body as a member of the group; false when the system could
// not make one (the group is left as it was).
template <class F>
[[nodiscard]] bool start_detached(const std::shared_ptr<ThreadGroup>& group, F body) {
  group->add();
  try {
    std::thread([group, body = std::move(body)]() mutable {
      body();
      group->finish();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    group->finish();
    return false;
  }
}

}  // namespace quorin::process
