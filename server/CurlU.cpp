#include "server/CurlU.h"

#include <mutex>

namespace varnel {

namespace {
void ApplyRules(CURL* c, const std::string& ca) {
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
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

void AppendHeader(TCurlList& list, const std::string& line) {
  curl_slist* l = curl_slist_append(list.get(), line.c_str());
  if (l) {
    (void)list.release();
    list.reset(l);
  }
}

std::string ProxyAddress(const std::string& host, const std::string& port) {
  return port.empty() ? host : host + ":" + port;
}

}  // namespace varnel
