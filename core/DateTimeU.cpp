/*
 * Converts between Unix milliseconds and TDateTime day counts by shifting the epoch by 25,569 days
 * and scaling by 86,400,000 ms a day, and formats the local clock with strftime for log text.
 */
#include "core/DateTimeU.h"

#include <cmath>
#include <ctime>

#include "platform/Clock.h"

namespace varnel {

TDateTime UnixMillisToDateTime(int64_t ms) {
  return kUnixEpochDays + static_cast<double>(ms) / kMsPerDay;
}

int64_t DateTimeToUnixMillis(TDateTime t) {
  // llround rounds to the nearest millisecond, so 25569.5 maps back to exactly 43,200,000.
  return static_cast<int64_t>(std::llround((t - kUnixEpochDays) * kMsPerDay));
}

TDateTime NowUtc() { return UnixMillisToDateTime(UnixMillisNow()); }

int64_t DaysToMillis(double days) { return static_cast<int64_t>(std::llround(days * kMsPerDay)); }

namespace {
std::string FormatLocal(const char* fmt) {
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  localtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}
}  // namespace

std::string LocalTimeOfDayText() { return FormatLocal("%H:%M:%S"); }
std::string LocalDateTimeText() { return FormatLocal("%Y-%m-%d %H:%M:%S"); }

}  // namespace varnel
