#pragma once
// The libcurl layer shared by the blocking request and the request threads: process-wide
// initialisation and the rules every request follows: HTTP/1.1 only (the reason phrase of the
// status line matters), certificates and host names verified, TLS 1.2 or newer, plus the CA
// file of the setting "CAFile" for a self-hosted service; TCP keep-alive, and a transfer that
// makes no progress for a while fails (there is no overall time-out: a large transfer may take
// as long as it needs). No request can switch verification off.
#include <curl/curl.h>

#include <memory>
#include <string>

namespace varnel {

// Also frees what the handle's TLS rules keep (the CA file's name for the callback).
struct TCurlDeleter {
  void operator()(CURL* c) const;
};
using TCurlHandle = std::unique_ptr<CURL, TCurlDeleter>;

struct TCurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using TCurlList = std::unique_ptr<curl_slist, TCurlListDeleter>;

// A new easy handle with the TLS rules applied; null when libcurl cannot make one. caFile, when
// not empty, names the CA certificates of a self-hosted service; they are added to the trust
// store libcurl builds (the system's), never in its place.
TCurlHandle NewCurlHandle(const std::string& caFile);
// Resets a handle for its next request (its connections stay open) and applies the rules again.
void ResetCurlHandle(CURL* handle, const std::string& caFile);
void AppendHeader(TCurlList& list, const std::string& line);

// Seconds without a byte in either direction after which a transfer fails as a network error
// (laptop suspend, a changed network, a peer gone silent).
constexpr long kDefaultStallSeconds = 60;
void SetStallLimit(CURL* handle, long seconds);

// The callbacks of one transfer, all called with the same user pointer. The progress callback
// is the abort hook: non-zero stops the transfer.
struct TCurlCallbacks {
  curl_write_callback header = nullptr;
  curl_write_callback body = nullptr;
  curl_xferinfo_callback progress = nullptr;
  void* user = nullptr;
};
void SetCallbacks(CURL* handle, const TCurlCallbacks& callbacks);
// Routes the handle through a proxy ("host[:port]"; credentials when user is not empty). An
// empty address leaves the environment's proxy settings, or with direct set connects directly.
void SetProxy(CURL* handle, const std::string& address, const std::string& user,
              const std::string& password, bool direct);

// How a transfer ended, for both transports.
enum class TTransportFailure { None, Init, Connect, Request, Transfer, Cancelled };
TTransportFailure ClassifyCurl(CURLcode rc, bool cancelled);
// "host[:port]" as given, "http://host:port" style is passed through.
std::string ProxyAddress(const std::string& host, const std::string& port);

}  // namespace varnel
