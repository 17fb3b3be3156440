/*
 * Keeps the process-wide user interface and provides a headless fallback that logs every request
 * at level 2 instead of showing anything. Its questions answer Unavailable, and its message dialog
 * answers -1, meaning no button.
 */
#include "server/UserInterfaceU.h"

#include <atomic>

#include "core/LogUnit.h"

namespace varnel {

TPromptResult THeadlessUserInterface::AskProxyCredentials(const std::string& message, std::string&,
                                                          std::string&, bool&) {
  Log(lcServer, 2, "No window to ask for proxy credentials: " + message);
  return TPromptResult::Unavailable;
}

TPromptResult THeadlessUserInterface::ShowLoginWindow(const std::string& message) {
  Log(lcServer, 2, "No window to log in with" + (message.empty() ? std::string() : ": " + message));
  return TPromptResult::Unavailable;
}

int THeadlessUserInterface::ShowMessage(const std::string& title, const std::string& text,
                                        const std::string&, const std::string&) {
  Log(lcServer, 2, "Message for the user (" + title + "): " + text);
  return -1;
}

void THeadlessUserInterface::ShowOutOfSpace(TOutOfSpaceKind kind) {
  Log(lcServer, 2, kind == TOutOfSpaceKind::Warning80 ? "The storage is 80 % full" : "The storage is full");
}

void THeadlessUserInterface::ShowLinkEstablished() { Log(lcServer, 2, "This computer is linked to the storage"); }

void THeadlessUserInterface::ShowPaymentWarning(const std::string& text) { Log(lcServer, 2, text); }

namespace {
// Not owned; whoever sets it must keep the object alive until it is replaced or reset to null.
std::atomic<IUserInterface*> gUserInterface{nullptr};
}

// A null pointer, including after SetUserInterface(nullptr), falls back to the function-local
// headless instance.
IUserInterface& UserInterface() {
  static THeadlessUserInterface headless;
  IUserInterface* ui = gUserInterface.load();
  return ui ? *ui : headless;
}

void SetUserInterface(IUserInterface* ui) { gUserInterface = ui; }

}  // namespace varnel
