/*
 * Times engine steps and keeps one record per step ID. Start fills the caller's record with start
 * readings. Stop turns those readings into elapsed wall time and thread CPU time, then merges the
 * result into the shared table under the lock, and GetData copies a record out. All times are days
 * as TDateTime; the format helpers turn them back into whole milliseconds or a rate per second for
 * display.
 */
#include "core/PerfCounterUnit.h"

#include <cmath>
#include <ctime>
#include <sstream>

namespace varnel {

TDateTime ThreadCpuTime() {
  timespec ts {};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return -1;
  // Seconds and nanoseconds become milliseconds, then days; 1.5 s of CPU gives 1500 ms, stored as
  // 1500 / kMsPerDay.
  return (static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6) /
         kMsPerDay;
}

void TVLPerformanceCounter::Start(TPerformanceID id, const std::string& text, int64_t amount,
                                  TPerformanceData& data) const {
  data = TPerformanceData{};
  data.Id = id;
  data.Elapsed = NowUtc();
  data.CpuTime = ThreadCpuTime();
  data.Text = text;
  data.Count = 1;
  data.Amount = amount;
}

void TVLPerformanceCounter::Stop(TPerformanceData& data) {
  // Until now Elapsed held the start time; from here on it is the wall time this run took.
  data.Elapsed = NowUtc() - data.Elapsed;
  // A start reading of -1 stays -1, and a failed end reading also gives -1, so unknown CPU time
  // never turns into a number.
  if (data.CpuTime >= 0) {
    TDateTime now = ThreadCpuTime();
    data.CpuTime = now >= 0 ? now - data.CpuTime : -1;
  }
  std::lock_guard guard(lock_);
  auto it = data_.find(data.Id);
  if (it != data_.end()) {
    // Count and Amount accumulate across runs, while Elapsed and CpuTime keep this run only; a
    // stored Count 3 and Amount 10 plus a run with amount 2 gives Count 4 and Amount 12.
    data.Count += it->second.Count;
    data.Amount += it->second.Amount;
    data.TotalTime = it->second.TotalTime + data.Elapsed;
    it->second = data;
  } else {
    data.TotalTime = data.Elapsed;
    data_.emplace(data.Id, data);
  }
}

TPerformanceData TVLPerformanceCounter::GetData(TPerformanceID id) const {
  std::lock_guard guard(lock_);
  auto it = data_.find(id);
  if (it != data_.end()) return it->second;
  return TPerformanceData{};
}

void TVLPerformanceCounter::Clear() {
  std::lock_guard guard(lock_);
  data_.clear();
}

TVLPerformanceCounter& PerformanceCounter() {
  // Allocated once and never deleted, so the counter is not destroyed at process exit.
  static TVLPerformanceCounter* counter = new TVLPerformanceCounter;
  return *counter;
}

namespace {
std::string FormatMs(TDateTime days) {
  if (days < 0) return "N/A";
  // Rounds days back to whole milliseconds; a negative value stands for unknown.
  return std::to_string(std::llround(days * kMsPerDay));
}
}  // namespace

std::string FormatPerformanceLine(const TPerformanceData& d) {
  return FormatMs(d.CpuTime) + " ms " + FormatMs(d.Elapsed) + " ms  (" + std::to_string(d.Count) +
         ") " + d.Text;
}

std::string FormatPerformanceRate(const TPerformanceData& d) {
  // The negated test also rejects NaN and the -1 of a record that never stopped.
  if (!(d.TotalTime > 0)) return {};
  // Days to seconds, so the rate is Amount over the total elapsed time of all runs.
  double seconds = d.TotalTime * 86400.0;
  std::ostringstream out;
  out << static_cast<double>(d.Amount) / seconds << "/s";
  return out.str();
}

}  // namespace varnel
