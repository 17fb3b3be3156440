/*
 * Base of the request threads: THTTPThread runs one request at a time through Perform, reusing a
 * single curl handle, with hooks for progress, shared bandwidth throttling and
 * proxy-authentication retries. HTTPThreadCount counts the live threads so that DownloadLimit and
 * UploadLimit are split among them; the limits are read again from settings before each throttled
 * block. The constructor reads the CA file, the stall timeout, the proxy when asked for, and the
 * limits. Each Perform attempt resets the handle, configures it and runs it, with OnHeader,
 * OnBody, OnRead and OnXfer sharing a TransferState. Perform returns true only when the transport
 * finished, and reports the end through NotifyWorkEnd.
 */
#include "server/HttpUnit.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/LogUnit.h"
#include "core/TranslatorExU.h"
#include "core/TypesUnit.h"
#include "platform/Dispatcher.h"
#include "platform/Unicode.h"
#include "server/CurlU.h"
#include "server/UserInterfaceU.h"

namespace varnel {

// Shared by all threads: incremented in the constructor and decremented in the destructor.
std::atomic<int32_t> HTTPThreadCount{0};
std::atomic<int64_t> DownloadLimit{-1}, UploadLimit{-1};

void LoadBandwidthLimits(const TSettings& settings) {
  try {
    // A disabled limit is -1, which ThrottleDelayMs treats as no limit. Example: value 100 gives
    // 819200.
    DownloadLimit = settings.GetInt("DownLimitEnable") == 1 ? settings.GetInt("DownLimitValue") * 8192 : -1;
    // If a setting read throws, the previous limits stay.
    UploadLimit = settings.GetInt("UpLimitState") == 2 ? settings.GetInt("UpLimitValue") * 8192 : -1;
  } catch (...) {
  }
}

// The wait is the time this block takes at the thread's equal share of the limit. Example: 32768
// bytes, limit 819200 and 4 threads give share 204800 and 32768*8*1000/204800 = 1280 ms.
int64_t ThrottleDelayMs(int64_t blockBytes, int64_t limit, int32_t threads) {
  if (limit <= 0 || threads <= 0) return 0;
  int64_t share = limit / threads;
  // Keeps the division defined when the limit is smaller than the thread count.
  if (share <= 0) share = 1;
  return blockBytes * 8 * 1000 / share;
}

bool DebugProxyRunning(const TSettings& settings) {
  std::string list = settings.GetValue("DebugProxyProcesses", "mitmproxy,mitmdump,fiddler");
  std::vector<std::string> names;
  std::stringstream ss(list);
  for (std::string n; std::getline(ss, n, ',');)
    if (!n.empty()) names.push_back(AsciiLower(n));
  // Only numeric /proc entries owned by this user are checked; a name matches when it equals or
  // starts with a listed name.
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  uid_t me = ::getuid();
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string base = std::string("/proc/") + e->d_name;
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    name = AsciiLower(name);
    for (const auto& n : names)
      if (name == n || name.rfind(n, 0) == 0) found = true;
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

// Returns true only after the user confirmed; it then turns proxy and proxy authentication on and
// stores the given credentials.
bool PromptProxyCredentials(TSettings& settings) {
  std::string user = settings.GetStr("ProxyUser");
  std::string password = settings.GetProxyPassword();
  bool remember = settings.GetInt("SaveProxyPass") == 1;
  TPromptResult answer = UserInterface().AskProxyCredentials(
      Translate("ProxyAuthRequired", "Proxy authentication required."), user, password, remember);
  if (answer != TPromptResult::Confirmed) {
    // Without a window there is nobody to ask; the program goes on and the request fails.
    return false;
  }
  settings.SetInt("SaveProxyPass", remember ? 1 : 0);
  settings.SetInt("UseProxy", 1);
  settings.SetInt("UseProxyAuth", 1);
  settings.SetStr("ProxyUser", user);
  settings.SetProxyPassword(password);
  return true;
}

// ---- THTTPThread ----

THTTPThread::THTTPThread(const TSettings* settings, bool withProxy)
    : TVLThread(""), settings_(settings) {
  ++HTTPThreadCount;
  if (!settings) return;
  CAFile = settings->GetValue("CAFile", "");
  int64_t stall = 0;
  // The stall timeout keeps its default unless the setting is a whole number above 0.
  if (ParseWholeInt(settings->GetValue("StallTimeout", ""), stall) && stall > 0) StallSeconds = static_cast<long>(stall);
  if (withProxy) {
    LoadProxy(*settings);
    // When this setting is on and a matching process runs, traffic goes through a local proxy on
    // port 8888 instead of the configured one.
    if (settings->GetInt("ViaFiddler") == 1 && DebugProxyRunning(*settings)) {
      ProxyHost = "127.0.0.1";
      ProxyPort = 8888;
    }
  }
  LoadBandwidthLimits(*settings);
}

THTTPThread::~THTTPThread() {
  // Cancel and Stop come first, so the thread no longer runs while the count drops.
  Cancel();
  Stop();
  --HTTPThreadCount;
}

void THTTPThread::LoadProxy(const TSettings& settings) {
  // Cleared first, so turning the proxy off in settings takes effect on reload.
  ProxyHost.clear();
  ProxyUser.clear();
  ProxyPassword.clear();
  ProxyPort = 0;
  if (settings.GetInt("UseProxy") == 1) {
    ProxyHost = settings.GetStr("ProxyHost");
    ProxyPort = static_cast<int32_t>(settings.GetInt("ProxyPort"));
    if (settings.GetInt("UseProxyAuth") == 1) {
      ProxyUser = settings.GetStr("ProxyUser");
      ProxyPassword = settings.GetProxyPassword();
    }
  }
}

void THTTPThread::ReloadProxySettings() {
  if (settings_) LoadProxy(*settings_);
}

void THTTPThread::NotifyWorkEnd(bool write, long code) {
  if (write) {
    if (OnWriteEnd) OnWriteEnd(*this, code, WriteOffset);
  } else if (OnReadEnd) {
    OnReadEnd(*this, code, ReadOffset);
  }
}

namespace {

struct TransferState {
  CURL* curl = nullptr;
  THTTPThread* thread = nullptr;
  THTTPRequest* request = nullptr;
  int64_t received = 0, sent = 0;
  // bodyBytes bounds every body against MaxBody; received counts only the bytes handed to the sink
  // and drives progress.
  int64_t bodyBytes = 0;  // of every answer body, also the ones not handed to the sink
  size_t bodyPos = 0;
  bool cancelled = false;
};

// Waits after a block under the shared limit; stays responsive to a cancel.
void Throttle(THTTPThread& t, int64_t bytes, bool upload) {
  // Limits are reloaded for each block, so a changed limit applies during a running transfer.
  if (t.SettingsSource()) LoadBandwidthLimits(*t.SettingsSource());
  int64_t delay = ThrottleDelayMs(bytes, upload ? UploadLimit.load() : DownloadLimit.load(),
                                  HTTPThreadCount.load());
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
  // Waits in slices of at most 20 ms so that a stop request ends the wait quickly.
  while (!t.StopRequested() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  std::string line(data, size * n);
  // A new status line means a new response, after a redirect or a 100, so only the final
  // response's headers remain.
  if (line.rfind("HTTP/", 0) == 0) {
    st->request->ResponseHeaders.clear();
    st->request->StatusLine = line.substr(0, line.find_last_not_of("\r\n") + 1);
  }
  st->request->ResponseHeaders += line;
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  THTTPThread& t = *st->thread;
  size_t len = size * n;
  if (t.StopRequested()) return 0;
  st->bodyBytes += static_cast<int64_t>(len);
  if (st->request->MaxBody >= 0 && st->bodyBytes > st->request->MaxBody) {
    st->request->TooLarge = true;
    return 0;
  }
  long code = 0;
  curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code == 407) return len;  // the proxy's own page, not the answer
  if (st->request->BodyOnSuccessOnly && (code < 200 || code > 299)) return len;
  // Set before the sink runs, so the sink can read the status code of the answer it writes.
  st->request->ResponseCode = code;
  // A sink that refuses a block aborts the transfer, which Perform then reports as a failure.
  if (st->request->Sink && !st->request->Sink(data, len)) {
    st->cancelled = true;
    return 0;
  }
  st->received += static_cast<int64_t>(len);
  if (t.OnReadWork && !t.OnReadWork(t, wmRead, t.ReadTotal, t.ReadOffset + st->received)) {
    t.Cancel();
    return 0;
  }
  Throttle(t, static_cast<int64_t>(len), false);
  return len;
}

size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  THTTPThread& t = *st->thread;
  if (t.StopRequested()) return CURL_READFUNC_ABORT;
  size_t max = size * n, len = 0;
  THTTPRequest& r = *st->request;
  if (r.BodyReader) {
    len = r.BodyReader(buffer, max);
  } else {
    // Without a reader, Body is sent in slices from bodyPos; returning 0 ends the upload.
    len = std::min(max, r.Body.size() - st->bodyPos);
    std::memcpy(buffer, r.Body.data() + st->bodyPos, len);
    st->bodyPos += len;
  }
  if (len > 0) {
    st->sent += static_cast<int64_t>(len);
    if (t.OnWriteWork && !t.OnWriteWork(t, wmWrite, t.WriteTotal, t.WriteOffset + st->sent)) {
      t.Cancel();
      return CURL_READFUNC_ABORT;
    }
    Throttle(t, static_cast<int64_t>(len), true);
  }
  return len;
}

int OnXfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<TransferState*>(user);
  THTTPThread& t = *st->thread;
  if (t.StopRequested()) return 1;
  // A body that stalls calls no write hook: its owner is asked here too (about once a second),
  // so that a cancelled transfer does not wait for the peer to speak again.
  if (st->received > 0 && t.OnReadWork && !t.OnReadWork(t, wmRead, t.ReadTotal, t.ReadOffset + st->received)) {
    t.Cancel();
    return 1;
  }
  return 0;
}

}  // namespace

bool THTTPThread::Perform(THTTPRequest& request) {
  ProxyAuthCount = 0;
  for (;;) {
    // The handle is created once and then reset for each attempt, so no option from an earlier
    // request carries over.
    if (!curl_) curl_ = NewCurlHandle(CAFile);
    else ResetCurlHandle(curl_.get(), CAFile);
    if (!curl_) {
      request.ResponseCode = -1;
      request.ErrorText = "libcurl could not start a request";
      return false;
    }
    CURL* c = curl_.get();
    SetStallLimit(c, StallSeconds);
    TransferState st;
    st.curl = c;
    st.thread = this;
    st.request = &request;
    request.ResponseHeaders.clear();
    request.StatusLine.clear();
    request.TooLarge = false;
    curl_easy_setopt(c, CURLOPT_URL, request.URL.c_str());
    // Request threads connect directly unless a proxy is set: no environment proxy.
    SetProxy(c, ProxyHost.empty() ? "" : ProxyAddress(ProxyHost, ProxyPort > 0 ? std::to_string(ProxyPort) : ""),
             ProxyUser, ProxyPassword, true);
    TCurlList headers;
    for (const auto& line : request.Headers) AppendHeader(headers, line);
    AppendHeader(headers, "Expect:");  // a peer that ignores 100-continue would stall each body
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (request.Method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.Method == "POST" || request.Method == "PUT") {
      if (request.Method == "PUT") curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      else curl_easy_setopt(c, CURLOPT_POST, 1L);
      int64_t size = request.BodyReader ? request.BodySize : static_cast<int64_t>(request.Body.size());
      curl_easy_setopt(c, request.Method == "PUT" ? CURLOPT_INFILESIZE_LARGE : CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(size));
      curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(c, CURLOPT_READDATA, &st);
    }
    // Blocks of at most 32 KiB received and 16 KiB sent, the units of the bandwidth rule.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 32768L);
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
    SetCallbacks(c, {OnHeader, OnBody, OnXfer, &st});
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(c);
    long code = 0, connectCode = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    request.CurlCode = rc;
    request.Failure = ClassifyCurl(rc, StopRequested());
    // A body cut off at MaxBody explains itself first; otherwise curl's detailed message, and its
    // generic text when there is none.
    request.ErrorText = request.TooLarge ? "the answer is longer than " + std::to_string(request.MaxBody) + " bytes"
                        : errbuf[0]                ? errbuf
                                                   : curl_easy_strerror(rc);
    bool proxyAuth = code == 407 || connectCode == 407;
    // Up to 3 prompts per Perform; a confirmed prompt reloads the proxy fields and retries the
    // whole request.
    if (proxyAuth && OnProxyAuth && ProxyAuthCount < 3 && !StopRequested()) {
      ++ProxyAuthCount;
      if (OnProxyAuth(*this, ProxyAuthCount)) {
        ReloadProxySettings();
        continue;
      }
    }
    // A 407 on the tunnel CONNECT is reported as 407 even when the final response code differs.
    if (proxyAuth) code = 407;
    // An answer whose body broke off is no answer: a truncated file or listing must never
    // look like a success.
    const bool transferred = request.Failure == TTransportFailure::None;
    if (!transferred && code >= 200 && code <= 299) code = -1;
    // Example: a 200 whose body broke off becomes -1, a failure with no status becomes -1, and a
    // failed transfer with 404 keeps 404.
    request.ResponseCode = (transferred || code > 0) ? code : -1;
    if (transferred) {
      // The end hooks run only for a finished transfer; the write hook runs only when body bytes
      // were sent.
      NotifyWorkEnd(false, code);
      if (st.sent > 0) NotifyWorkEnd(true, code);
    }
    return transferred;
  }
}

}  // namespace varnel
