#pragma once
// A lock with an optional time-out: Enter(kInfiniteWait) waits as long as it takes; a finite
// wait tries every 10 ms until the time is up. Recursive for the owning thread.
#include <cstdint>
#include <mutex>

namespace varnel {

class TCriticalSection {
 public:
  static constexpr uint32_t kInfiniteWait = 0xFFFFFFFFu;
  bool Enter(uint32_t timeoutMs = kInfiniteWait);
  void Leave() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace varnel
