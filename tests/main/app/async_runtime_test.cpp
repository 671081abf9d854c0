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

// Tasks that wait for each other must not starve either pool: each grows past its floor of
// threads while all of its threads are busy.
TEST(AsyncRuntimeTest, PoolsGrowForTasksThatWaitOnEachOther) {
  constexpr int kTasks = 16;
  for (bool blocking : {false, true}) {
    ThreadPoolRuntime runtime(2, 64);
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> saw_all{0};
    for (int i = 0; i < kTasks; ++i) {
      auto task = [&] {
        std::unique_lock lock(mutex);
        ++arrived;
        cv.notify_all();
        // A bound that only a pool which never grows reaches.
        if (cv.wait_for(lock, 60s, [&] { return arrived == kTasks; })) ++saw_all;
      };
      if (blocking) {
        runtime.spawn_blocking(task);
      } else {
        runtime.spawn(task);
      }
    }
    runtime.wait_idle();
    EXPECT_EQ(saw_all.load(), kTasks) << (blocking ? "blocking pool" : "worker pool");
  }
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
