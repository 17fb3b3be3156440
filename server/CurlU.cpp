#include "server/CurlU.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace varnel {

namespace {

// What the rules of a handle keep beyond its options; held through CURLOPT_PRIVATE.
struct TTlsExtras {
  std::string caFile;
};

TTlsExtras* ExtrasOf(CURL* c) {
  char* p = nullptr;
  curl_easy_getinfo(c, CURLINFO_PRIVATE, &p);
  return reinterpret_cast<TTlsExtras*>(p);
}

// Called when a connection's TLS context is set up, after libcurl loaded its own CA bundle.
CURLcode AddCAFile(CURL*, void* sslCtx, void* user) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  const auto* extras = static_cast<const TTlsExtras*>(user);
  if (!store || X509_STORE_load_file(store, extras->caFile.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

void ApplyRules(CURL* c, const std::string& ca) {
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/2 carries no reason phrases, and the client reads some ("404 Not found").
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!ca.empty()) {
    // CURLOPT_CAINFO would replace the system's store; the CA file is added to it instead.
    TTlsExtras* extras = ExtrasOf(c);
    if (!extras) {
      auto fresh = std::make_unique<TTlsExtras>();
      extras = fresh.get();
      curl_easy_setopt(c, CURLOPT_PRIVATE, fresh.release());
    }
    extras->caFile = ca;
    // A cached store is shared with other handles; this one must be the connection's own.
    curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, AddCAFile);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, extras);
  }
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

void TCurlDeleter::operator()(CURL* c) const {
  std::unique_ptr<TTlsExtras> extras(ExtrasOf(c));
  curl_easy_cleanup(c);
}

void ResetCurlHandle(CURL* handle, const std::string& caFile) {
  TTlsExtras* extras = ExtrasOf(handle);
  curl_easy_reset(handle);
  if (extras) curl_easy_setopt(handle, CURLOPT_PRIVATE, extras);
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
