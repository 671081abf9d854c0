#pragma once
// An unbounded first-in first-out channel between one sender and one receiver. The receiver
// takes everything queued at once, so a busy receiver takes the lock once per wake-up rather
// than once per item.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace quorin::process {

template <class T>
class Channel {
 public:
  // Appends the item; false (nothing queued) once the receiver has gone.
  bool send(T item) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return false;
      queue_.push_back(std::move(item));
      ready_.store(true, std::memory_order_release);
      if (!waiting_) return true;
    }
    cv_.notify_one();
    return true;
  }

  // The sender is done; the receiver still gets what is queued.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      ready_.store(true, std::memory_order_release);
    }
    cv_.notify_one();
  }

  // Waits until items are queued or the channel is closed. Replaces `out` with every queued
  // item; false when the channel is closed and empty.
  bool receive(std::vector<T>& out) {
    out.clear();
    // While output flows, the next item is usually a few microseconds away: a short spin saves
    // the sleep and wake-up, which cost far more than the item's own handling.
    const auto spin_until = std::chrono::steady_clock::now() + kSpin;
    while (!ready_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spin_until) {
      __builtin_ia32_pause();
    }
    std::unique_lock lock(mutex_);
    waiting_ = true;
    cv_.wait(lock, [this] { return !queue_.empty() || closed_; });
    waiting_ = false;
    ready_.store(closed_, std::memory_order_relaxed);
    if (queue_.empty()) return false;
    out.swap(queue_);
    return true;
  }

  // The receiver ends early; what is queued is dropped and later sends fail.
  void drop_receiver() {
    std::vector<T> dropped;
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    dropped.swap(queue_);
  }

 private:
  static constexpr std::chrono::microseconds kSpin{50};

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> queue_;
  bool closed_ = false;
  bool receiver_gone_ = false;
  bool waiting_ = false;            // the receiver sleeps on cv_
  std::atomic<bool> ready_{false};  // something to receive; read while spinning
};

}  // namespace quorin::process
