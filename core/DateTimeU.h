#pragma once
// TDateTime: days since 1899-12-30 00:00 UTC as a double; the fraction is the time of day.
// Conversions keep milliseconds. Pure functions; any thread.
#include <cstdint>
#include <string>

namespace varnel {

using TDateTime = double;

constexpr double kMsPerDay = 86400000.0;
// Days between 1899-12-30 and 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;

TDateTime UnixMillisToDateTime(int64_t ms);
int64_t DateTimeToUnixMillis(TDateTime t);
// Current UTC time.
TDateTime NowUtc();
// A time span in days from milliseconds and back (rounded to whole milliseconds).
inline double MillisToDays(double ms) { return ms / kMsPerDay; }
int64_t DaysToMillis(double days);

// Local time of day "hh:mm:ss" and local "yyyy-mm-dd hh:mm:ss" of the current time, for logs.
std::string LocalTimeOfDayText();
std::string LocalDateTimeText();

}  // namespace varnel
