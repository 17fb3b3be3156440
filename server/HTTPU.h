#pragma once
// Look-alike: server/HttpUnit.h is the base of the request threads; this is one blocking request.
// THTTPGet: one blocking HTTP request on the calling thread (update checks, reports, the
// proxy test), with the body written to a stream writer; HTTPGetText and HTTPPostText wrap it.
// Without a proxy in its settings it follows the system's proxy settings (the environment).
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/HTTPSettingsU.h"
#include "server/StreamU.h"

namespace varnel {

class THTTPGet {
 public:
  explicit THTTPGet(int32_t tag = 0) : Tag(tag) {}

  void SetURL(const std::string& url);
  void SetSettings(const THTTPSettings& settings) { Settings = settings; }
  // Performs the request; never throws. True when the body (or the status, for HEAD modes)
  // was read completely.
  bool Run();
  // Sets Cancelled; answers whether the request has ended.
  bool Cancel(int timeoutMs);

  std::string ContentType;
  std::function<void(THTTPGet&, int64_t position, int64_t total)> OnProgress;
  std::function<void(THTTPGet&)> OnDone;
  int32_t Tag = 0;
  std::string ExtraHeaders;       // CR LF separated lines
  std::string ContentTypeHeader;  // empty: the form content type
  std::string AcceptTypes = "*/*";
  std::string UserAgent = "Pinewright HTTPGet";
  std::string URL;
  TStreamWriter* Output = nullptr;
  int32_t ErrorCode = 0;  // 1 init, 2 connect, 3 request, 4 send/transfer
  int32_t StatusCode = 0;
  std::string PostData;
  std::string Referer;
  std::atomic<bool> Cancelled{false};
  std::atomic<bool> Done{false};
  THTTPSettings Settings;
  uint8_t Mode = 0;  // 0 body, 1 HEAD status, 2 HEAD headers, 3 headers then body
  bool AllowCache = false;
  int64_t ContentLength = 0;
  // A longer body fails the request (ErrorCode 4); -1: no bound. The text helpers read at most
  // kMaxTextAnswer.
  int64_t MaxBody = -1;
  bool TooLarge = false;  // out: the body passed MaxBody
};

constexpr int64_t kMaxTextAnswer = 4 << 20;

// The body of a GET as text; empty on any failure. errorCode and statusCode may be null.
std::string HTTPGetText(const std::string& url, const THTTPSettings* settings, int32_t* errorCode,
                        int32_t* statusCode);
// The URL is cut at its first "?": the part after it is the form body of a POST.
std::string HTTPPostText(const std::string& url, const THTTPSettings* settings,
                         int32_t* errorCode, int32_t* statusCode);

}  // namespace varnel
