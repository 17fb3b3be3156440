/*
 * Builds the address of an application event report from the URL_LOG_HITS_APP template and sends
 * it on a detached thread, so the caller never waits for the network.
 */
#include "service/LogHitsUnit.h"

#include <thread>

#include "platform/Unicode.h"
#include "server/HTTPU.h"
#include "service/HitsUnit.h"
#include "settings/SettingsUnit.h"

namespace varnel {

std::string AppEventUrl(TSettings& settings, int page, int event) {
  std::string url = settings.UrlSetting("URL_LOG_HITS_APP");
  ReplaceAllNoCase(url, "%CFGID%", settings.GetCfgId());
  ReplaceAllNoCase(url, "%UID%", settings.GetUid());
  ReplaceAllNoCase(url, "%ACTION%", "VL_APP");
  // Page and event share one code, e.g. page 3 and event 4 give 10000 + 300 + 4 = 10304.
  ReplaceAllNoCase(url, "%RESULTCODE%", std::to_string(10000 + 100 * page + event));
  ReplaceAllNoCase(url, "%STRINGCODE%", "");
  return url;
}

bool ReportAppEvent(TSettings& settings, int page, int event) {
  if (!settings.LogHitsApp()) return false;
  try {
    THTTPSettings connection;
    connection.CAFile = settings.GetValue("CAFile", "");
    // The thread holds copies only, so it may outlive the settings; nobody waits for it.
    std::thread([url = AppEventUrl(settings, page, event), connection] {
      try {
        HTTPGetText(url, &connection, nullptr, nullptr);
      } catch (...) {
      }
    }).detach();
    return true;
  } catch (...) {
    // Reached when the setting reads or the thread's start throw; then nothing was sent.
    return false;
  }
}

}  // namespace varnel
