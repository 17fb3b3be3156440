#pragma once
// The main-thread dispatcher: how worker threads run code on the main thread.
//   sync(fn): runs fn on the main thread and returns when it ran (inline when called there).
//   post(fn): queues fn for the main thread and returns at once.
//   ProcessUntil(done, ms): the one way to wait for work that may need the main thread: on the
//     main thread it runs queued work while it waits, elsewhere it just waits. Whoever makes
//     done() true calls Wake() so that the waiter looks again at once.
// The Qt program implements it on its event loop; tests and the headless mode use
// TQueueDispatcher, pumped by their own loop.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace varnel {

class IMainThreadDispatcher {
 public:
  virtual ~IMainThreadDispatcher() = default;
  // False when fn did not run because the dispatcher is shutting down.
  virtual bool sync(std::function<void()> fn) = 0;
  virtual void post(std::function<void()> fn) = 0;
  virtual bool IsMainThread() const = 0;
  // Waits until done() holds or timeoutMs passed (negative: no limit); on the main thread runs
  // queued main-thread work meanwhile. Answers done(). Any thread. Tests done() again at least
  // every 50 ms as well, since some conditions are set by code that knows nothing of the
  // dispatcher.
  virtual bool ProcessUntil(const std::function<bool()>& done, int timeoutMs) = 0;
  // Makes every ProcessUntil test its condition again. Any thread.
  virtual void Wake() = 0;
};

// A plain queue. The thread that creates it is the main thread. Thread safe.
class TQueueDispatcher : public IMainThreadDispatcher {
 public:
  TQueueDispatcher();
  ~TQueueDispatcher() override;

  bool sync(std::function<void()> fn) override;
  void post(std::function<void()> fn) override;
  bool IsMainThread() const override;
  bool ProcessUntil(const std::function<bool()>& done, int timeoutMs) override;
  void Wake() override;

  // Main thread: runs what is queued now; answers how many ran.
  int ProcessPending();
  // Main thread: waits up to timeoutMs for work, then runs what is queued.
  int WaitAndProcess(int timeoutMs);
  // Refuses further sync calls (they answer false) and wakes their waiters; posted work that
  // is still queued is dropped.
  void Shutdown();

 private:
  struct Item {
    std::function<void()> fn;
    std::shared_ptr<bool> done;  // set for sync calls; guarded by mutex_
  };
  std::thread::id mainThread_;
  std::mutex mutex_;
  std::condition_variable wake_;   // main thread: work arrived
  std::condition_variable ran_;    // sync callers: their item ran
  std::condition_variable woken_;  // ProcessUntil callers off the main thread
  std::deque<Item> queue_;         // guarded by mutex_
  bool shutdown_ = false;          // guarded by mutex_
  uint64_t wakes_ = 0;             // guarded by mutex_; counts Wake calls
  int mainWaiting_ = 0;            // guarded by mutex_; the main thread waits in ProcessUntil
};

// The process's dispatcher. Until one is set, a process-wide TQueueDispatcher created on first
// use stands in (its creating thread counts as the main thread).
IMainThreadDispatcher& MainDispatcher();
void SetMainDispatcher(IMainThreadDispatcher* dispatcher);
// Wakes the dispatcher's waiters without creating the stand-in (for threads that end).
void WakeMainDispatcher();
// The dispatcher set or created so far; null when there is none yet. Creates nothing.
IMainThreadDispatcher* CurrentMainDispatcher();

}  // namespace varnel
