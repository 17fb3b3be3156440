/*
 * Enter either blocks on the recursive mutex or polls try_lock every 10 ms, giving up once more
 * than timeoutMs has passed; the unsigned 32-bit subtraction stays correct when the tick count
 * wraps.
 */
#include "core/CriticalSectionU.h"

#include <chrono>
#include <thread>

#include "platform/Clock.h"

namespace varnel {

bool TCriticalSection::Enter(uint32_t timeoutMs) {
  if (timeoutMs == kInfiniteWait) {
    mutex_.lock();
    return true;
  }
  auto start = static_cast<uint32_t>(GetTickCount64());
  for (;;) {
    if (mutex_.try_lock()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (static_cast<uint32_t>(GetTickCount64()) - start > timeoutMs) return false;
  }
}

}  // namespace varnel
