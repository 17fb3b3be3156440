#pragma once
// The libcurl layer shared by the blocking request and the request threads: process-wide
// initialisation and the TLS rules every request follows (certificates and host names
// verified, TLS 1.2 or newer, plus the CA file of the setting "CAFile" for a self-hosted
// service). No request can switch verification off.
#include <curl/curl.h>

#include <memory>
#include <string>

namespace varnel {

struct TCurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using TCurlHandle = std::unique_ptr<CURL, TCurlDeleter>;

struct TCurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using TCurlList = std::unique_ptr<curl_slist, TCurlListDeleter>;

// A new easy handle with the TLS rules applied; null when libcurl cannot make one. caFile, when
// not empty, names the CA certificates of a self-hosted service.
TCurlHandle NewCurlHandle(const std::string& caFile);
// Resets a handle for its next request (its connections stay open) and applies the rules again.
void ResetCurlHandle(CURL* handle, const std::string& caFile);
void AppendHeader(TCurlList& list, const std::string& line);
// "host[:port]" as given, "http://host:port" style is passed through.
std::string ProxyAddress(const std::string& host, const std::string& port);

}  // namespace varnel
