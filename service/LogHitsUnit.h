#pragma once
// Application event reports (wizard steps, drops into the storage browser): one small GET per
// event, only when the build configuration enables them (LOG_HITS_APP is 1). Fire and forget.
#include <string>

namespace varnel {

class TSettings;

// The address of an event report; the result code is 10000 + 100 * page + event.
std::string AppEventUrl(TSettings& settings, int page, int event);
// Sends the report on a thread of its own; false when reports are off. Errors are ignored.
bool ReportAppEvent(TSettings& settings, int page, int event);

}  // namespace varnel
