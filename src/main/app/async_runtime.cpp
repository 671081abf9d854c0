#include "main/app/async_runtime.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <exception>
#include <string>

#include "main/platform/console.hpp"

namespace quorin {

struct ThreadPoolRuntime::Workers {
  explicit Workers(unsigned n) : pool(n) {}
  asio::thread_pool pool;
};

namespace {

unsigned worker_count(unsigned requested) {
  if (requested != 0) return requested;
  return std::max(4u, std::thread::hardware_concurrency());
}

}  // namespace

ThreadPoolRuntime::ThreadPoolRuntime(unsigned workers, unsigned max_blocking)
    : workers_(std::make_unique<Workers>(worker_count(workers))), max_blocking_(std::max(1u, max_blocking)) {}

ThreadPoolRuntime::~ThreadPoolRuntime() {
  workers_->pool.stop();
  workers_->pool.join();
  {
    std::lock_guard lock(blocking_mutex_);
    stopping_ = true;
    blocking_queue_.clear();
  }
  blocking_ready_.notify_all();
  for (auto& t : blocking_threads_) t.join();
}

void ThreadPoolRuntime::run_counted(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    console::err_line(std::string("async task failed: ") + e.what());
  } catch (...) {
    console::err_line("async task failed with an unknown exception");
  }
  std::lock_guard lock(idle_mutex_);
  if (--outstanding_ == 0) idle_cv_.notify_all();
}

void ThreadPoolRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(idle_mutex_);
    ++outstanding_;
  }
  asio::post(workers_->pool, [this, task = std::move(task)] { run_counted(task); });
}

void ThreadPoolRuntime::spawn_blocking(std::function<void()> task) {
  {
    std::lock_guard lock(idle_mutex_);
    ++outstanding_;
  }
  std::lock_guard lock(blocking_mutex_);
  blocking_queue_.push_back(std::move(task));
  // Idle threads that are already woken for earlier tasks cannot take this one.
  if (blocking_queue_.size() > blocking_idle_ && blocking_threads_.size() < max_blocking_) {
    blocking_threads_.emplace_back([this] { blocking_loop(); });
  } else {
    blocking_ready_.notify_one();
  }
}

void ThreadPoolRuntime::blocking_loop() {
  std::unique_lock lock(blocking_mutex_);
  for (;;) {
    ++blocking_idle_;
    blocking_ready_.wait(lock, [this] { return stopping_ || !blocking_queue_.empty(); });
    --blocking_idle_;
    if (stopping_) return;
    auto task = std::move(blocking_queue_.front());
    blocking_queue_.pop_front();
    lock.unlock();
    run_counted(task);
    lock.lock();
  }
}

void ThreadPoolRuntime::wait_idle() {
  std::unique_lock lock(idle_mutex_);
  idle_cv_.wait(lock, [this] { return outstanding_ == 0; });
}

}  // namespace quorin
