#pragma once
// TVLThread: the base of the engine's worker threads. It owns a std::thread running Execute(),
// a terminate flag, the Abort flag for the running request, a lock for the subclass's queue
// and a priority. Priorities below normal map to a higher nice value; with throttling off
// (the settings object switches it from the setting BackgroundThrottle) they also move the
// thread into the idle I/O class, and the subclasses drop their pauses (Throttled() tells
// them which mode runs).
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace varnel {

enum class TThreadPriority { Idle, Lowest, Lower, Normal, Higher, Highest, TimeCritical };

class TVLThread {
 public:
  explicit TVLThread(std::string rootPath);
  virtual ~TVLThread();
  TVLThread(const TVLThread&) = delete;
  TVLThread& operator=(const TVLThread&) = delete;

  void Start();
  // Sets Abort and the terminate flag and wakes the thread; does not wait.
  virtual void Terminate();
  // Terminates and joins. On the main thread it runs main-thread work while it waits, since
  // the thread may be waiting for the main thread.
  void Stop();
  // Waits until Execute has returned, without asking it to end (main-thread work runs
  // meanwhile, as in Stop). A thread that was never started counts as finished.
  void WaitFinished();
  bool Terminated() const { return terminated_; }
  void SetPriority(TThreadPriority priority);
  TThreadPriority Priority() const { return priority_; }
  bool LowPriority() const { return priority_ < TThreadPriority::Normal; }
  const std::string& RootPath() const { return rootPath_; }

  std::atomic<bool> Abort{false};

  // The gentle background mode with its pauses; on unless switched off. Process-wide: the
  // settings object keeps it equal to its BackgroundThrottle value.
  static bool Throttled() { return throttled_.load(std::memory_order_relaxed); }
  static void SetThrottled(bool on) { throttled_.store(on, std::memory_order_relaxed); }
  // Sleeps ms unless the thread was terminated meanwhile.
  void Pause(int ms);

 protected:
  virtual void Execute() = 0;
  // Wakes a thread that waits in WaitForWork.
  void Wake();
  // Waits up to ms for Wake or termination.
  void WaitForWork(int ms);

  std::mutex lock_;  // guards the subclass's queue and state

 private:
  void ApplyPriority();
  std::string rootPath_;
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};  // Execute has returned
  std::atomic<TThreadPriority> priority_{TThreadPriority::Normal};
  std::atomic<int> tid_{0};
  static inline std::atomic<bool> throttled_{true};
  std::mutex wakeLock_;
  std::condition_variable wake_;
  bool woken_ = false;  // guarded by wakeLock_
};

}  // namespace varnel
