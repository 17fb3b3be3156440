#pragma once
// Everything the server side needs to show to the user goes through this interface, which the
// Qt interface implements; the headless implementation logs and declines. Calls come from the
// main thread only (request threads reach it through the main-thread dispatcher).
#include <memory>
#include <string>

namespace varnel {

enum class TPromptResult { Confirmed, Cancelled, Unavailable };

class IUserInterface {
 public:
  virtual ~IUserInterface() = default;
  // Asks for proxy credentials; the values come in filled with the current ones.
  virtual TPromptResult AskProxyCredentials(const std::string& message, std::string& user,
                                            std::string& password, bool& remember) = 0;
};

// Logs and declines every question (servers, tests, the time before the windows exist).
class THeadlessUserInterface : public IUserInterface {
 public:
  TPromptResult AskProxyCredentials(const std::string& message, std::string& user,
                                    std::string& password, bool& remember) override;
};

// The process's interface; a headless one until the windows set theirs.
IUserInterface& UserInterface();
void SetUserInterface(IUserInterface* ui);

}  // namespace varnel
