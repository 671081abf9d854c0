#pragma once
// The async runtime behind AppHandle::runtime(): a fixed pool of worker threads for commands and
// short tasks, and a separate pool that grows on demand for work that blocks for long
// (installation, downloads, waiting on children). Both the window shell and the headless
// harness own one of these.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "main/app/app_handle.hpp"

namespace quorin {

class ThreadPoolRuntime final : public AsyncRuntime {
 public:
  // workers 0: one per hardware thread, at least 4. The blocking pool starts empty and grows
  // to max_blocking threads; past that, blocking work waits for a free thread.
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
  struct Workers;
  void run_counted(const std::function<void()>& task);
  void blocking_loop();

  std::unique_ptr<Workers> workers_;

  std::mutex blocking_mutex_;
  std::condition_variable blocking_ready_;
  std::deque<std::function<void()>> blocking_queue_;
  std::vector<std::thread> blocking_threads_;
  std::size_t blocking_idle_ = 0;
  unsigned max_blocking_;
  bool stopping_ = false;

  std::mutex idle_mutex_;
  std::condition_variable idle_cv_;
  std::size_t outstanding_ = 0;
};

}  // namespace quorin
