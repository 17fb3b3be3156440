#include "platform/Dispatcher.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace varnel {

TQueueDispatcher::TQueueDispatcher() : mainThread_(std::this_thread::get_id()) {}

TQueueDispatcher::~TQueueDispatcher() { Shutdown(); }

bool TQueueDispatcher::IsMainThread() const {
  return std::this_thread::get_id() == mainThread_;
}

bool TQueueDispatcher::sync(std::function<void()> fn) {
  if (IsMainThread()) {
    fn();
    return true;
  }
  auto done = std::make_shared<bool>(false);
  std::unique_lock lock(mutex_);
  if (shutdown_) return false;
  queue_.push_back({std::move(fn), done});
  wake_.notify_one();
  ran_.wait(lock, [&] { return *done || shutdown_; });
  return *done;
}

void TQueueDispatcher::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (shutdown_) return;
  queue_.push_back({std::move(fn), nullptr});
  wake_.notify_one();
}

int TQueueDispatcher::ProcessPending() {
  // One item at a time, so that an item which waits (and so runs this again) still finds the
  // items queued behind it; what arrives meanwhile waits for the next call.
  size_t count;
  {
    std::lock_guard lock(mutex_);
    count = queue_.size();
  }
  int n = 0;
  for (; count > 0; --count) {
    Item item;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    // A sync caller is released even when its closure throws.
    struct Release {
      TQueueDispatcher& d;
      std::shared_ptr<bool> done;
      ~Release() {
        if (!done) return;
        std::lock_guard lock(d.mutex_);
        *done = true;
        d.ran_.notify_all();
      }
    } release{*this, item.done};
    item.fn();
    ++n;
  }
  return n;
}

int TQueueDispatcher::WaitAndProcess(int timeoutMs) {
  {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                   [&] { return !queue_.empty() || shutdown_; });
  }
  return ProcessPending();
}

// The main thread's idle wait is for work only: every request thread's end calls this, and
// waking an idle main thread for each one cost a thread switch per request.
void TQueueDispatcher::Wake() {
  bool mainWaits;
  {
    std::lock_guard lock(mutex_);
    ++wakes_;
    mainWaits = mainWaiting_ > 0;
  }
  if (mainWaits) wake_.notify_all();
  woken_.notify_all();
}

bool TQueueDispatcher::ProcessUntil(const std::function<bool()>& done, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeoutMs < 0 ? Clock::time_point::max()
                                      : Clock::now() + std::chrono::milliseconds(timeoutMs);
  const bool main = IsMainThread();
  for (;;) {
    // Taken before done() is tested, so a Wake between the test and the wait is not lost.
    uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      seen = wakes_;
    }
    if (main) ProcessPending();
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    auto woke = [&] { return wakes_ != seen || (main && !queue_.empty()); };
    // The condition may depend on state that changes without a Wake (an atomic flag set by a
    // thread that knows nothing of us), so no wait lasts longer than a short slice.
    auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
    if (!main) {
      woken_.wait_until(lock, until, woke);
      continue;
    }
    ++mainWaiting_;
    wake_.wait_until(lock, until, woke);
    --mainWaiting_;
  }
}

void TQueueDispatcher::Shutdown() {
  std::lock_guard lock(mutex_);
  shutdown_ = true;
  // Waiting sync callers see shutdown_ and return false; their closures never run.
  queue_.clear();
  ran_.notify_all();
  wake_.notify_all();
}

namespace {
std::atomic<IMainThreadDispatcher*> gDispatcher{nullptr};
}

IMainThreadDispatcher& MainDispatcher() {
  if (auto* d = gDispatcher.load()) return *d;
  static TQueueDispatcher fallback;
  IMainThreadDispatcher* expected = nullptr;
  gDispatcher.compare_exchange_strong(expected, &fallback);
  return *gDispatcher.load();
}

void SetMainDispatcher(IMainThreadDispatcher* dispatcher) { gDispatcher = dispatcher; }

IMainThreadDispatcher* CurrentMainDispatcher() { return gDispatcher.load(); }

void WakeMainDispatcher() {
  if (auto* d = gDispatcher.load()) d->Wake();
}

}  // namespace varnel
