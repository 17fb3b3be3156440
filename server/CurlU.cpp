#include "server/CurlU.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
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

// The trust of connections that add a CA file: the system's certificates plus that file. It is
// built once per file and shared by every connection (a store is reference counted and only
// read once built): parsing every system certificate for each new connection cost more than
// sending a small file. A store that could not be built is not kept, so a later connection
// tries again.
X509_STORE* SharedStore(const std::string& caFile) {
  static std::mutex lock;
  static std::map<std::string, X509_STORE*>* stores = new std::map<std::string, X509_STORE*>;
  std::lock_guard guard(lock);
  X509_STORE*& store = (*stores)[caFile];
  if (store) return store;
  X509_STORE* fresh = X509_STORE_new();
  if (!fresh) return nullptr;
  if (X509_STORE_set_default_paths(fresh) != 1 || X509_STORE_load_file(fresh, caFile.c_str()) != 1) {
    X509_STORE_free(fresh);
    return nullptr;
  }
  store = fresh;
  return store;
}

// A chain is checked against the shared store by one connection at a time: OpenSSL fills
// caches inside the store's certificates while it checks, and two handshakes at once raced on
// them (ThreadSanitizer reported it). A check takes well under a millisecond.
int VerifyOneAtATime(X509_STORE_CTX* ctx, void*) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  return X509_verify_cert(ctx);
}

// Called when a connection's TLS context is set up; libcurl loads no bundle of its own then.
CURLcode AddCAFile(CURL*, void* sslCtx, void* user) {
  const auto* extras = static_cast<const TTlsExtras*>(user);
  X509_STORE* store = SharedStore(extras->caFile);
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  SSL_CTX_set1_cert_store(ctx, store);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyOneAtATime, nullptr);
  return CURLE_OK;
}

// Connections and name lookups shared by all handles: a request thread lives for one request,
// and a new TCP and TLS handshake for each small file cost more than its transfer. libcurl
// reuses a connection only for a request of the same host, port, proxy and TLS settings, and
// calls these locks around every use of the shared parts. TLS sessions are not shared: this
// libcurl hands one OpenSSL session object to connections on several threads at once, and
// OpenSSL changes that object while a handshake resumes it (a data race that ThreadSanitizer
// reports). Only a new connection pays for the full handshake, and few are opened.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*);
void UnlockShare(CURL*, curl_lock_data data, void*);
std::mutex gShareLocks[CURL_LOCK_DATA_LAST];
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { gShareLocks[data].lock(); }
void UnlockShare(CURL*, curl_lock_data data, void*) { gShareLocks[data].unlock(); }

CURLSH* SharedState() {
  // Never freed: handles of threads still ending at process exit may hold it.
  static CURLSH* share = [] {
    CURLSH* sh = curl_share_init();
    if (!sh) return sh;
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, LockShare);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, UnlockShare);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return sh;
  }();
  return share;
}

void ApplyRules(CURL* c, const std::string& ca) {
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (CURLSH* share = SharedState()) curl_easy_setopt(c, CURLOPT_SHARE, share);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/2 carries no reason phrases, and the client reads some ("404 Not found").
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!ca.empty()) {
    TTlsExtras* extras = ExtrasOf(c);
    if (!extras) {
      auto fresh = std::make_unique<TTlsExtras>();
      extras = fresh.get();
      curl_easy_setopt(c, CURLOPT_PRIVATE, fresh.release());
    }
    extras->caFile = ca;
    // CURLOPT_CAINFO would replace the system's store; the CA file is added to it instead,
    // in a store of our own that the connections share.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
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
