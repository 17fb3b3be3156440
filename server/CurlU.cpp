#include "server/CurlU.h"

#include <algorithm>
#include <mutex>

namespace varnel {

namespace {
void ApplyRules(CURL* c, const std::string& ca) {
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/2 carries no reason phrases, and the client reads some ("404 Not found").
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  // A dead peer behind an idle connection is noticed by the kernel, not only by our limit.
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 10L);
  SetStallLimit(c, kDefaultStallSeconds);
}
}  // namespace

TCurlHandle NewCurlHandle(const std::string& caFile) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  TCurlHandle h(curl_easy_init());
  if (h) ApplyRules(h.get(), caFile);
  return h;
}

void ResetCurlHandle(CURL* handle, const std::string& caFile) {
  curl_easy_reset(handle);
  ApplyRules(handle, caFile);
}

void SetStallLimit(CURL* c, long seconds) {
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, seconds));
}

void AppendHeader(TCurlList& list, const std::string& line) {
  curl_slist* l = curl_slist_append(list.get(), line.c_str());
  if (l) {
    (void)list.release();
    list.reset(l);
  }
}

void SetCallbacks(CURL* c, const TCurlCallbacks& cb) {
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, cb.header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, cb.user);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, cb.body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, cb.user);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, cb.progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, cb.user);
}

void SetProxy(CURL* c, const std::string& address, const std::string& user,
              const std::string& password, bool direct) {
  if (address.empty()) {
    if (direct) curl_easy_setopt(c, CURLOPT_PROXY, "");
    return;
  }
  curl_easy_setopt(c, CURLOPT_PROXY, address.c_str());
  if (user.empty()) return;
  curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, user.c_str());
  curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, password.c_str());
  curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
}

TTransportFailure ClassifyCurl(CURLcode rc, bool cancelled) {
  switch (rc) {
    case CURLE_OK:
      return TTransportFailure::None;
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
      return TTransportFailure::Init;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TTransportFailure::Request;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
      return TTransportFailure::Connect;
    default:
      return cancelled ? TTransportFailure::Cancelled : TTransportFailure::Transfer;
  }
}

std::string ProxyAddress(const std::string& host, const std::string& port) {
  return port.empty() ? host : host + ":" + port;
}

}  // namespace varnel
