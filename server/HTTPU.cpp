/*
 * Runs one blocking HTTP request through libcurl on the calling thread. Run configures a handle
 * from Settings (CA file, proxy, login, headers, POST body, resume range), then curl drives
 * OnHeader, OnBody and OnXfer, which share one RunState through the user pointer. OnHeader keeps
 * only the last response's headers; OnBody decides at the first body block whether the status is
 * accepted, prepares the output (emptied, or appended to when resuming) and reports progress;
 * OnXfer aborts once Cancelled is set. Afterwards Run maps the curl code to ErrorCode and judges
 * success from the status, write failures and the byte count. Fetch wraps Run for text answers
 * capped at kMaxTextAnswer.
 */
#include "server/HTTPU.h"

#include <sstream>
#include <vector>

#include "server/CurlU.h"

namespace varnel {

namespace {

// An all-whitespace or empty string gives an empty result, because b is npos there.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Shared by the three callbacks of one Run; lives on Run's stack, so it exists only for that call.
struct RunState {
  THTTPGet* get = nullptr;
  CURL* curl = nullptr;
  std::string headers;        // raw response headers of the final response
  bool bodyStarted = false;
  bool accept = false;        // status allows the body to be read
  // Set when Run sent a Range header; it keeps the output's existing bytes instead of emptying
  // them.
  bool resume = false;
  // Byte counts in the output stream, starting at its size when the body began; Run compares them
  // to judge completeness.
  int64_t position = 0, total = 0;
  bool writeFailed = false;
  int64_t bodyBytes = 0;
  bool tooLarge = false;
  bool headersWritten = false;
};

// Called once per header line, including the status line.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<RunState*>(user);
  std::string line(data, size * n);
  // A new status line starts the headers of the next response (after a redirect or 100).
  if (line.rfind("HTTP/", 0) == 0) st->headers.clear();
  st->headers += line;
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<RunState*>(user);
  THTTPGet& g = *st->get;
  size_t len = size * n;
  if (g.Cancelled) return 0;  // aborts the transfer
  // Counted before the status is checked, so a rejected error page also counts toward MaxBody.
  st->bodyBytes += static_cast<int64_t>(len);
  if (g.MaxBody >= 0 && st->bodyBytes > g.MaxBody) {
    st->tooLarge = true;
    return 0;
  }
  // First block only: the status and Content-Length are known from here on.
  if (!st->bodyStarted) {
    st->bodyStarted = true;
    long code = 0;
    curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &code);
    g.StatusCode = static_cast<int32_t>(code);
    st->accept = (code >= 200 && code <= 300) || g.Settings.AcceptAnyStatus;
    if (!st->accept) return len;
    curl_off_t cl = -1;
    curl_easy_getinfo(st->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    g.ContentLength = cl > 0 ? cl : 0;
    // An unknown or zero length cancels resuming, so the output is emptied and written from the
    // start.
    if (g.ContentLength == 0) st->resume = false;
    TStream* out = g.Output ? g.Output->Stream() : nullptr;
    if (out && g.Mode != 3 && !st->resume) out->SetSize(0);
    if (out) out->Seek(0, SEEK_END);
    // Mode 3: the raw headers, then the body.
    if (g.Mode == 3 && g.Output) {
      g.Output->WriteText(st->headers);
      st->headersWritten = true;
    }
    // Measured after any mode-3 headers were written. Example: resuming with 1000 bytes in the
    // output and Content-Length 500 gives position 1000 and total 1500, so Run succeeds only if
    // exactly 500 more bytes arrive.
    int64_t start = out ? out->Size() : 0;
    st->position = start;
    st->total = start + g.ContentLength;
    if (g.OnProgress) g.OnProgress(g, st->position, st->total);
  }
  // A rejected status still consumes its body so that curl finishes the transfer.
  if (!st->accept) return len;
  if (g.Output && !g.Output->Write(data, static_cast<int64_t>(len))) {
    st->writeFailed = true;
    return 0;
  }
  st->position += static_cast<int64_t>(len);
  if (g.OnProgress) g.OnProgress(g, st->position, st->total);
  return len;
}

// Returning nonzero makes curl abort the transfer.
int OnXfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<RunState*>(user)->get->Cancelled ? 1 : 0;
}

}  // namespace

void THTTPGet::SetURL(const std::string& url) { URL = Trim(url); }

bool THTTPGet::Cancel(int timeoutMs) {
  Cancelled = true;
  // Checks Done timeoutMs / 100 + 1 times, e.g. 3 times for 250.
  for (int i = 0; i <= timeoutMs / 100; ++i)
    if (Done) return true;
  return Done;
}

bool THTTPGet::Run() {
  // Reset per call, so one object can run several requests one after the other.
  Done = false;
  TooLarge = false;
  bool result = false;
  RunState st;
  st.get = this;
  try {
    TCurlHandle h = NewCurlHandle(Settings.CAFile);
    if (!h) {
      ErrorCode = 1;
    } else {
      CURL* c = h.get();
      st.curl = c;
      curl_easy_setopt(c, CURLOPT_URL, URL.c_str());
      if (!UserAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, UserAgent.c_str());
      // Without a proxy of its own it follows the environment's proxy settings.
      SetProxy(c, Settings.ProxyHost.empty() ? "" : ProxyAddress(Settings.ProxyHost, Settings.ProxyPort),
               Settings.ProxyUser, Settings.ProxyPassword, false);
      if (!Settings.UserName.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, Settings.UserName.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, Settings.Password.c_str());
      }
      if (!Referer.empty()) curl_easy_setopt(c, CURLOPT_REFERER, Referer.c_str());
      TCurlList headers;
      AppendHeader(headers, "Accept: " + AcceptTypes);
      if (!AllowCache) {
        AppendHeader(headers, "Cache-Control: no-cache");
        AppendHeader(headers, "Pragma: no-cache");
      }
      if (!Settings.NoCookies) curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
      bool head = Mode == 1 || Mode == 2;
      if (head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
      else if (!PostData.empty()) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, PostData.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(PostData.size()));
      }
      TStream* out = Output ? Output->Stream() : nullptr;
      // Resumes only when the output already holds bytes; it asks from its current size to the
      // end.
      if (Settings.Resume && out && out->Size() > 0) {
        st.resume = true;
        AppendHeader(headers, "Range: bytes=" + std::to_string(out->Size()) + "-");
      }
      // The content type and extra header lines are added only when there is a body or header text
      // to send.
      if (!PostData.empty() || !ExtraHeaders.empty() || !ContentTypeHeader.empty()) {
        AppendHeader(headers, ContentTypeHeader.empty() ? "Content-Type: application/x-www-form-urlencoded" : ContentTypeHeader);
        std::istringstream extra(ExtraHeaders);
        std::string line;
        while (std::getline(extra, line)) {
          line = Trim(line);
          if (!line.empty()) AppendHeader(headers, line);
        }
      }
      // An empty Expect header stops curl from waiting for a 100-continue answer before sending
      // the POST body.
      AppendHeader(headers, "Expect:");
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
      // Uses the configured block size, but never below 1024 bytes.
      curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(std::max(1024, Settings.EffectiveBlockSize())));
      SetCallbacks(c, {OnHeader, OnBody, OnXfer, &st});
      CURLcode rc = curl_easy_perform(c);
      long code = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
      StatusCode = static_cast<int32_t>(code);
      char* ct = nullptr;
      if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) ContentType = ct;
      curl_off_t cl = -1;
      curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
      ContentLength = cl > 0 ? cl : 0;
      TooLarge = st.tooLarge;
      switch (ClassifyCurl(rc, Cancelled)) {
        case TTransportFailure::Init: ErrorCode = 1; break;
        case TTransportFailure::Connect: ErrorCode = 2; break;
        case TTransportFailure::Request: ErrorCode = 3; break;
        case TTransportFailure::Transfer: ErrorCode = 4; break;
        case TTransportFailure::None:
        case TTransportFailure::Cancelled: break;
      }
      if (rc == CURLE_OK && !Cancelled) {
        // HEAD modes and bodiless answers never reach OnBody, so their headers are written here.
        if ((Mode == 2 || Mode == 3) && !st.headersWritten) {
          if (Output) Output->WriteText(st.headers);
        }
        if (head) {
          result = true;
        } else if ((StatusCode >= 200 && StatusCode <= 300) || Settings.AcceptAnyStatus) {
          // A 204 or another empty answer counts as complete; the output is emptied unless
          // resuming.
          if (!st.bodyStarted) {
            // No body at all: still an empty, complete answer.
            if (Output && Output->Stream() && Mode != 3 && !st.resume) Output->Stream()->SetSize(0);
            result = true;
          } else {
            // Both a failed write and a body shorter than its Content-Length fail the request.
            result = !st.writeFailed && (ContentLength == 0 || st.position == st.total);
          }
        }
      }
    }
  } catch (...) {
    result = false;
  }
  // OnDone runs and Done is set on every path, also after an exception, so Cancel can see the end.
  if (result && OnProgress) OnProgress(*this, st.position, st.total);
  if (OnDone) OnDone(*this);
  Done = true;
  return result;
}

namespace {
std::string Fetch(const std::string& url, const std::string& post, const THTTPSettings* settings,
                  int32_t* errorCode, int32_t* statusCode) {
  try {
    THTTPGet get(0);
    TMemoryStreamWriter out;
    get.SetURL(url);
    if (settings) get.SetSettings(*settings);
    get.PostData = post;
    get.Output = &out;
    get.MaxBody = kMaxTextAnswer;
    get.Run();
    if (errorCode) *errorCode = get.ErrorCode;
    if (statusCode) *statusCode = get.StatusCode;
    // The partial body already in out is thrown away.
    if (get.TooLarge) return {};  // a part of an answer is no answer
    return out.Memory().Data();
  } catch (...) {
    return {};
  }
}
}  // namespace

std::string HTTPGetText(const std::string& url, const THTTPSettings* settings, int32_t* errorCode,
                        int32_t* statusCode) {
  return Fetch(url, "", settings, errorCode, statusCode);
}

std::string HTTPPostText(const std::string& url, const THTTPSettings* settings,
                         int32_t* errorCode, int32_t* statusCode) {
  // Example: "u?a=1" posts "a=1" to "u"; a URL without "?" is sent as a GET with no body.
  auto q = url.find('?');
  if (q == std::string::npos) return Fetch(url, "", settings, errorCode, statusCode);
  return Fetch(url.substr(0, q), url.substr(q + 1), settings, errorCode, statusCode);
}

}  // namespace varnel
