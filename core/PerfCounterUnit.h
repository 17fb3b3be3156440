#pragma once
// The process-wide performance counter: engine steps are timed with Start/Stop and the
// performance window reads the last and accumulated figures. Start touches only the caller's
// record; Stop and GetData lock the shared table, so any thread may call them.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/DateTimeU.h"

namespace varnel {

enum TPerformanceID : uint8_t {
  piUnknown = 0,
  piCleanUp = 1,
  piContentDownloadFull = 2,
  piContentDownloadDiff = 3,
  piContentDownloadFolder = 4,
  piContentParseFull = 5,
  piContentParseDiff = 6,
  piContentParseFolder = 7,
  piContentApplyFull = 8,
  piContentApplyDiff = 9,
  piContentApplyFolder = 10,
  piScanFolderContent = 11,
  piMD5Apply = 12,
  piMD5Calculation = 13,
  piAutoSyncCheck = 14,
  piSyncAction = 15,
  piDeleteFileCall = 16,
  piDownloadFileCall = 17,
  piUploadFileCall = 18,
  piCopyFileCall = 19,
};

struct TPerformanceData {
  TPerformanceID Id = piUnknown;
  TDateTime Elapsed = -1;    // at start: the wall clock; after Stop: the last elapsed time
  TDateTime CpuTime = -1;    // at start: thread CPU time (-1 unknown); after Stop: CPU used
  std::string Text;
  int32_t Count = 0;
  int64_t Amount = 0;
  TDateTime TotalTime = -1;  // sum of elapsed times
};

class TVLPerformanceCounter {
 public:
  void Start(TPerformanceID id, const std::string& text, int64_t amount,
             TPerformanceData& data) const;
  void Stop(TPerformanceData& data);
  // The stored record, or an empty one (times -1, counts 0) for a step never measured.
  TPerformanceData GetData(TPerformanceID id) const;
  void Clear();

 private:
  mutable std::mutex lock_;
  std::map<TPerformanceID, TPerformanceData> data_;  // guarded by lock_
};

TVLPerformanceCounter& PerformanceCounter();

// Processor time of the calling thread in days, or -1 when it cannot be read.
TDateTime ThreadCpuTime();

// "<cpu> ms <elapsed> ms  (<count>) <text>", times in whole ms or "N/A" when negative.
std::string FormatPerformanceLine(const TPerformanceData& d);
// "<amount per second>/s" when TotalTime > 0, else empty.
std::string FormatPerformanceRate(const TPerformanceData& d);

// Times one step from construction to destruction.
class TPerformanceScope {
 public:
  TPerformanceScope(TPerformanceID id, const std::string& text = {}, int64_t amount = 1) {
    PerformanceCounter().Start(id, text, amount, data_);
  }
  ~TPerformanceScope() { PerformanceCounter().Stop(data_); }
  TPerformanceScope(const TPerformanceScope&) = delete;
  TPerformanceScope& operator=(const TPerformanceScope&) = delete;

 private:
  TPerformanceData data_;
};

}  // namespace varnel
