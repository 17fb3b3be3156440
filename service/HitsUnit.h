#pragma once
// Usage reports: the daily report (once a day, and on the user's update command), whose answer
// lists new versions for the self-update and may carry configuration values; the install and
// uninstall reports of the one-shot modes. Every report identifies the installation by its
// configuration id and installation id and carries its parameters as an encoded set.
//
// Only one daily report runs per user at a time: it holds the global mutex
// "VarnelStorage.Mutex.DailyHit", taken without waiting, for its request and the update run
// that follows. Failures are swallowed; a report that fails is simply not counted.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/ThreadUnit.h"
#include "protocol/CryptU.h"
#include "server/HTTPU.h"
#include "service/UpdateUnit.h"

namespace varnel {

class TSettings;

constexpr const char* kDailyHitMutexName = "VarnelStorage.Mutex.DailyHit";


// The daily report's parameter set (without "RANDOMIZER", which Encode adds).
TCryptURL DailyReportParams(TSettings& settings, TDateTime now);
// The complete address of an install ("INQXR") or uninstall ("UNQXR") report.
std::string InstallReportUrl(TSettings& settings, bool install);

// What a daily answer says when its status is "OK".
struct TDailyAnswer {
  bool ok = false;
  std::vector<TVersionInfo> versions;
  std::string config;  // the "Config" text as sent (percent-encoded, scrambled)
};
TDailyAnswer ParseDailyAnswer(const std::string& body);
// Decodes and unscrambles the configuration text and stores its values; answers how many.
int ApplyDailyConfig(TSettings& settings, const std::string& config);

// TWaitThread: the base of the report threads; Done is raised when the work has ended.
class TWaitThread : public TVLThread {
 public:
  TWaitThread() : TVLThread("") {}
  std::atomic<bool> Done{false};
  // True at once when done; otherwise waits in 100 ms steps until done or the time is over.
  bool WaitDone(int timeoutMs);
};

class TDailyHitThr : public TWaitThread {
 public:
  // Builds the parameter set now; Start sends it.
  TDailyHitThr(TSettings& settings, bool manual, TUpdateOptions options);
  ~TDailyHitThr() override;
  const bool Manual;
  // After Done: whether the report went out (the mutex was free) and its HTTP status.
  bool Sent() const { return sent_; }
  int Status() const { return status_; }
  // Also cancels the running request, so that the program's end need not wait for it.
  void Terminate() override;

 protected:
  void Execute() override;

 private:
  TSettings& settings_;
  std::mutex requestLock_;
  THTTPGet* running_ = nullptr;  // guarded by requestLock_
  TUpdateOptions options_;
  std::string request_;
  std::atomic<bool> sent_{false};
  std::atomic<int> status_{0};
};

class TInstallHitThread : public TWaitThread {
 public:
  TInstallHitThread(TSettings& settings, bool install);
  ~TInstallHitThread() override;

 protected:
  void Execute() override;

 private:
  std::string request_;  // the complete address
  std::string caFile_;
};

// Starts the install (true) or uninstall report; the caller waits with WaitDone and frees it.
std::unique_ptr<TInstallHitThread> StartInstallReport(TSettings& settings, bool install);

// When the daily report is due and who sends it: the program owns one, tests make their own.
// CheckDue is called at start-up and every 10 seconds; Manual on the user's update command.
// Call from one thread (the main thread); the reports themselves run on their own threads.
class TDailyReports {
 public:
  TDailyReports(TSettings& settings, TUpdateOptions options);
  // Ends running reports (an update's download is aborted) and waits for them.
  ~TDailyReports();
  // When "LASTDAILYHIT_DT" is at least a day away from now (either way): sets it to now and
  // starts a report. True when one was started.
  bool CheckDue();
  void Manual();
  // True when no report runs.
  bool Idle();
  // Waits until no report runs (tests).
  bool WaitIdle(int timeoutMs);

 private:
  void Launch(bool manual);
  void Reap();

  TSettings& settings_;
  TUpdateOptions options_;
  std::atomic<bool> terminated_{false};
  std::vector<std::unique_ptr<TDailyHitThr>> running_;
};

}  // namespace varnel
