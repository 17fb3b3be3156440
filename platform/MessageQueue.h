#pragma once
// A thread's message queue: any thread posts, the owning thread takes messages one at a time
// (without waiting, or waiting up to a time). Messages are values moved through the queue.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace varnel {

template <typename T>
class TMessageQueue {
 public:
  void Post(T message) {
    {
      std::lock_guard guard(lock_);
      queue_.push_back(std::move(message));
    }
    ready_.notify_one();
    if (onPost_) onPost_();
  }
  // Posts several in order with one wake-up: the owner takes them all on one turn.
  void PostAll(std::vector<T> messages) {
    if (messages.empty()) return;
    {
      std::lock_guard guard(lock_);
      for (T& m : messages) queue_.push_back(std::move(m));
    }
    ready_.notify_one();
    if (onPost_) onPost_();
  }
  // Called after every Post, on the posting thread: lets an owner that waits on more than this
  // queue wake up. Set before any thread posts.
  void SetOnPost(std::function<void()> onPost) { onPost_ = std::move(onPost); }
  // Takes one message without waiting.
  std::optional<T> TryTake() {
    std::lock_guard guard(lock_);
    return TakeLocked();
  }
  // Waits up to timeout for a message.
  std::optional<T> WaitTake(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    ready_.wait_for(guard, timeout, [&] { return !queue_.empty(); });
    return TakeLocked();
  }
  size_t Size() const {
    std::lock_guard guard(lock_);
    return queue_.size();
  }

 private:
  std::optional<T> TakeLocked() {
    if (queue_.empty()) return std::nullopt;
    T message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }
  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::deque<T> queue_;  // guarded by lock_
  std::function<void()> onPost_;  // set before use, then only read
};

}  // namespace varnel
