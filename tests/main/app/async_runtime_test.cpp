#include "main/app/async_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorin {
namespace {

using namespace std::chrono_literals;

TEST(AsyncRuntimeTest, WaitIdleCoversTasksSpawnedByTasks) {
  ThreadPoolRuntime runtime(2);
  std::atomic<int> done{0};
  runtime.spawn([&] {
    runtime.spawn_blocking([&] {
      std::this_thread::sleep_for(50ms);
      runtime.spawn([&] { done = 1; });
    });
  });
  runtime.wait_idle();
  EXPECT_EQ(done.load(), 1);
}

// Blocking work that waits for other blocking work must not starve: the pool grows past the
// number of worker threads.
TEST(AsyncRuntimeTest, BlockingPoolGrowsForWaitingWork) {
  constexpr int kTasks = 16;
  ThreadPoolRuntime runtime(2, 64);
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> saw_all{0};
  for (int i = 0; i < kTasks; ++i) {
    runtime.spawn_blocking([&] {
      std::unique_lock lock(mutex);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, 5s, [&] { return arrived == kTasks; })) ++saw_all;
    });
  }
  runtime.wait_idle();
  EXPECT_EQ(saw_all.load(), kTasks);
}

TEST(AsyncRuntimeTest, ThrowingTaskLeavesTheRuntimeWorking) {
  ThreadPoolRuntime runtime(1);
  std::atomic<bool> ran{false};
  ::testing::internal::CaptureStderr();
  runtime.spawn([] { throw std::runtime_error("boom"); });
  runtime.spawn_blocking([] { throw 5; });
  runtime.spawn([&] { ran = true; });
  runtime.wait_idle();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran.load());
  EXPECT_NE(err.find("boom"), std::string::npos) << err;
}

}  // namespace
}  // namespace quorin
