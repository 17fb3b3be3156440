/*
 * Reads the steady clock for elapsed-time ticks and the system clock for wall time, both in
 * milliseconds.
 */
#include "platform/Clock.h"

#include <chrono>

namespace varnel {

uint64_t GetTickCount64() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int64_t UnixMillisNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace varnel
