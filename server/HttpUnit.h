#pragma once
// Look-alike: server/HTTPU.h is one blocking request on the caller's thread; this is the thread base.
// THTTPThread: the base of every request thread (API calls, uploads, downloads). It owns the
// proxy fields, the offsets and totals of progress, the events, and runs one libcurl transfer
// at a time through Perform, which applies the proxy, the TLS rules, the progress events, the
// bandwidth limits and the proxy-authentication retries.
//
// Bandwidth: the limits (settings DownLimitEnable/DownLimitValue and UpLimitState/
// UpLimitValue, kB/s) are shared evenly by all live request threads; after each block a thread
// waits block bits / share. An unlimited transfer is not paused.
//
// Stopping: Cancel, the Abort flag and Terminate (hence Stop and every destructor) all end a
// running transfer within about a second, whatever the peer does; a transfer without any
// progress for StallSeconds fails by itself as a network error (setting "StallTimeout",
// seconds, default 60).
//
// Events are called on the request thread. HTTPThreadCount counts the objects alive.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "settings/SettingsUnit.h"
#include "server/CurlU.h"
#include "core/ThreadUnit.h"

namespace varnel {

enum TWorkMode { wmRead = 0, wmWrite = 1 };

extern std::atomic<int32_t> HTTPThreadCount;
// Bits per second; -1 unlimited.
extern std::atomic<int64_t> DownloadLimit, UploadLimit;
// Reads the limits from the settings (a failure keeps the previous ones).
void LoadBandwidthLimits(const TSettings& settings);
// The pause after a block of bytes under a limit shared by the live threads, in ms.
int64_t ThrottleDelayMs(int64_t blockBytes, int64_t limitBitsPerSecond, int32_t threads);
// A debugging proxy of the same user runs (process names of the setting "DebugProxyProcesses",
// comma-separated; default mitmproxy, mitmdump, fiddler).
bool DebugProxyRunning(const TSettings& settings);
// Main thread: asks for proxy credentials and stores them. True when the user confirmed.
bool PromptProxyCredentials(TSettings& settings);

// One HTTP exchange for Perform.
struct THTTPRequest {
  std::string Method = "GET";  // GET, POST, HEAD
  std::string URL;
  std::vector<std::string> Headers;
  std::string Body;  // sent as it is
  // Or a body read through this function (answers bytes written into buf, 0 at the end).
  std::function<size_t(char* buf, size_t max)> BodyReader;
  int64_t BodySize = -1;
  // Response body blocks; false cancels.
  std::function<bool(const char* data, size_t len)> Sink;
  // Hand the body to Sink only for 2xx answers (a download must not write an error page).
  bool BodyOnSuccessOnly = false;
  // A response body longer than this (whatever its status) fails the request; -1: no bound.
  int64_t MaxBody = -1;
  // Results. While Sink runs, ResponseCode and ResponseHeaders are those of the answer whose
  // body arrives.
  long ResponseCode = 0;  // -1 when no response arrived or its body broke off
  std::string ResponseHeaders;
  std::string StatusLine;
  int CurlCode = 0;
  bool TooLarge = false;  // the body passed MaxBody
  TTransportFailure Failure = TTransportFailure::None;
  std::string ErrorText;
};

class THTTPThread : public TVLThread {
 public:
  // With settings: their CA file and bandwidth limits apply, and with withProxy also their
  // proxy and the debugging-proxy rule. The settings outlive the thread.
  explicit THTTPThread(const TSettings* settings = nullptr, bool withProxy = true);
  ~THTTPThread() override;

  // Sets Cancelled; a running transfer ends at its next callback.
  void Cancel() {
    Cancelled = true;
    Abort = true;
  }
  // A request thread that is told to end cancels its transfer first, so that the join in
  // Stop (and in every destructor) never waits for a silent peer.
  void Terminate() override {
    Cancelled = true;
    TVLThread::Terminate();
  }
  // Whether the running transfer is to end: cancelled, aborted or terminated.
  bool StopRequested() const { return Cancelled || Abort || Terminated(); }
  // Reads the proxy fields again from the settings (after a proxy prompt).
  void ReloadProxySettings();
  void NotifyWorkEnd(bool write, long code);

  // Runs one exchange with the thread's proxy; retries after 407 while OnProxyAuth answers
  // true, at most three times. True when a response arrived (any status).
  bool Perform(THTTPRequest& request);

  std::atomic<bool> Cancelled{false};
  std::string TransferResult;
  std::string URL;
  int64_t ReadOffset = 0, WriteOffset = 0;
  int64_t ReadTotal = -1, WriteTotal = -1;
  int32_t TransferCode = 0;
  std::function<bool(THTTPThread&, int attempt)> OnProxyAuth;
  std::function<bool(THTTPThread&, TWorkMode, int64_t total, int64_t position)> OnReadWork;
  std::function<void(THTTPThread&, long code, int64_t offset)> OnReadEnd;
  std::function<bool(THTTPThread&, TWorkMode, int64_t total, int64_t position)> OnWriteWork;
  std::function<void(THTTPThread&, long code, int64_t offset)> OnWriteEnd;
  std::string ProxyHost, ProxyUser, ProxyPassword;
  int32_t ProxyPort = 0;
  int32_t ProxyAuthCount = 0;
  // Added to the system's CA store for this thread's connections (setting "CAFile").
  std::string CAFile;
  long StallSeconds = kDefaultStallSeconds;
  const TSettings* SettingsSource() const { return settings_; }

 protected:
  // Subclasses implement the request; the base runs nothing by itself.
  void Execute() override {}

 private:
  void LoadProxy(const TSettings& settings);
  const TSettings* settings_;
  // One handle for the thread's requests, so they reuse its connection.
  TCurlHandle curl_;
};

}  // namespace varnel
