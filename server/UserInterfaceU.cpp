#include "server/UserInterfaceU.h"

#include <atomic>

#include "core/LogUnit.h"

namespace varnel {

TPromptResult THeadlessUserInterface::AskProxyCredentials(const std::string& message, std::string&,
                                                          std::string&, bool&) {
  Log(lcServer, 2, "No window to ask for proxy credentials: " + message);
  return TPromptResult::Unavailable;
}

namespace {
std::atomic<IUserInterface*> gUserInterface{nullptr};
}

IUserInterface& UserInterface() {
  static THeadlessUserInterface headless;
  IUserInterface* ui = gUserInterface.load();
  return ui ? *ui : headless;
}

void SetUserInterface(IUserInterface* ui) { gUserInterface = ui; }

}  // namespace varnel
