/*
 * Runs functions on two pools of threads and counts them, so that a caller can wait until none is
 * left. Each spawn raises outstanding_ before posting; a pool thread takes the task in loop() and
 * hands it to run_counted(), which catches what it throws and lowers the count. A pool guards its
 * own queue and threads with mutex_, while both pools share the count under idle_mutex_.
 */
#include "main/app/async_runtime.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "core/platform/console.hpp"

namespace quorin {

namespace {

constexpr std::size_t kMaxWorkers = 256;

std::size_t worker_count(unsigned requested) {
  if (requested != 0) return requested;
  return std::max(4u, std::thread::hardware_concurrency());
}

}  // namespace

ThreadPoolRuntime::Pool::Pool(ThreadPoolRuntime& owner, std::size_t floor, std::size_t ceiling)
    : owner_(owner), ceiling_(std::max<std::size_t>({1, floor, ceiling})) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < floor; ++i) threads_.emplace_back([this] { loop(); });
}

ThreadPoolRuntime::Pool::~Pool() {
  stop();
  // Joined without holding the lock, which each thread needs to see stopping_. threads_ cannot
  // grow meanwhile, as post() returns early once stopping_ is set.
  for (auto& t : threads_) t.join();
}

void ThreadPoolRuntime::Pool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  ready_.notify_all();
}

void ThreadPoolRuntime::Pool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    // Idle threads already woken for earlier tasks cannot take this one.
    if (queue_.size() > idle_ && threads_.size() < ceiling_) {
      threads_.emplace_back([this] { loop(); });
      return;
    }
  }
  // Woken once the lock is free, the thread takes the task at once instead of waking only to
  // wait for the lock, which on a busy machine costs a second turn of the scheduler.
  ready_.notify_one();
}

void ThreadPoolRuntime::Pool::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    owner_.run_counted(task);
    lock.lock();
  }
}

// A request above 256 workers raises the ceiling with it: 300 gives a floor and a ceiling of 300.
ThreadPoolRuntime::ThreadPoolRuntime(unsigned workers, unsigned max_blocking)
    : workers_(*this, worker_count(workers), std::max(worker_count(workers), kMaxWorkers)),
      blocking_(*this, 0, max_blocking) {}

ThreadPoolRuntime::~ThreadPoolRuntime() {
  workers_.stop();
  blocking_.stop();
}

void ThreadPoolRuntime::run_counted(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    platform::err_line(std::string("async task failed: ") + e.what());
  } catch (...) {
    platform::err_line("async task failed with an unknown exception");
  }
  std::lock_guard lock(idle_mutex_);
  // A task that spawns another raises the count before its own share is taken off, as in 1, 2, 1,
  // so waiters are not woken between the two.
  if (--outstanding_ == 0) idle_cv_.notify_all();
}

void ThreadPoolRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(idle_mutex_);
    ++outstanding_;
  }
  workers_.post(std::move(task));
}

void ThreadPoolRuntime::spawn_blocking(std::function<void()> task) {
  {
    std::lock_guard lock(idle_mutex_);
    ++outstanding_;
  }
  blocking_.post(std::move(task));
}

void ThreadPoolRuntime::wait_idle() {
  std::unique_lock lock(idle_mutex_);
  idle_cv_.wait(lock, [this] { return outstanding_ == 0; });
}

}  // namespace quorin
