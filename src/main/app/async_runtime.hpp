#pragma once
// The async runtime behind AppHandle::runtime(): a pool of worker threads for commands and
// short tasks, and a separate pool for work that blocks for long (installation, downloads,
// waiting on children). Command bodies are plain functions that may block, so neither pool is
// fixed: each keeps its floor of threads and adds one whenever every thread is busy, up to its
// ceiling, so that tasks waiting on each other cannot starve the pool. Both the window shell and
// the headless harness own one of these.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/handle/app_handle.hpp"

namespace quorin {

class ThreadPoolRuntime final : public AsyncRuntime {
 public:
  // workers 0: one per hardware thread, at least 4; the worker pool may grow to 256 threads.
  // The blocking pool starts empty and grows to max_blocking threads; past either ceiling, a
  // task waits for a free thread.
  explicit ThreadPoolRuntime(unsigned workers = 0, unsigned max_blocking = 64);
  // Lets running tasks finish, drops tasks not yet started, and joins every thread.
  ~ThreadPoolRuntime() override;

  ThreadPoolRuntime(const ThreadPoolRuntime&) = delete;
  ThreadPoolRuntime& operator=(const ThreadPoolRuntime&) = delete;

  // A task that throws is reported on standard error; the runtime goes on.
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> task) override;

  // Blocks until no task of either pool is queued or running, including tasks spawned by
  // tasks. Never call it from a task of this runtime.
  void wait_idle();

 private:
  class Pool {
   public:
    Pool(ThreadPoolRuntime& owner, std::size_t floor, std::size_t ceiling);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    void post(std::function<void()> task);
    void stop();

   private:
    void loop();
    ThreadPoolRuntime& owner_;
    std::size_t ceiling_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
  };

  void run_counted(const std::function<void()>& task);

  std::mutex idle_mutex_;
  std::condition_variable idle_cv_;
  std::size_t outstanding_ = 0;

  // Declared after the counters they use.
  Pool workers_;
  Pool blocking_;
};

}  // namespace quorin
