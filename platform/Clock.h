#pragma once
// Tick counts and the system clock. Any thread.
#include <cstdint>

namespace varnel {

// Milliseconds of a monotonic clock (the tick count of the design).
uint64_t GetTickCount64();
// Wall-clock time as milliseconds since 1970-01-01 UTC.
int64_t UnixMillisNow();

}  // namespace varnel
