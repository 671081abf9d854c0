#pragma once
// An unbounded first-in first-out channel between one sender and one receiver. Items travel in
// batches: the sender hands over everything one read produced and the receiver takes all that
// is queued at once, so the lock is taken once per batch rather than once per item.

#include <condition_variable>
#include <mutex>
#include <vector>

namespace quorin::process {

template <class T>
class Channel {
 public:
  // Appends the items in order; false (nothing queued) once the receiver has gone.
  bool send(std::vector<T> items) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return false;
      if (queue_.empty()) {
        queue_ = std::move(items);
      } else {
        queue_.insert(queue_.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
      }
    }
    cv_.notify_one();
    return true;
  }

  // The sender is done; the receiver still gets what is queued.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_one();
  }

  // Waits until items are queued or the channel is closed. Replaces `out` with every queued
  // item; false when the channel is closed and empty.
  bool receive(std::vector<T>& out) {
    out.clear();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !queue_.empty() || closed_; });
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
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> queue_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

}  // namespace quorin::process
