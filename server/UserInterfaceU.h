#pragma once
// Everything the server side needs to show to the user goes through this interface, which the
// Qt interface implements; the headless implementation logs and declines. Calls come from the
// main thread only (request threads reach it through the main-thread dispatcher).
#include <memory>
#include <string>

namespace varnel {

enum class TPromptResult { Confirmed, Cancelled, Unavailable };

enum class TOutOfSpaceKind { Warning80, LimitReached };

class IUserInterface {
 public:
  virtual ~IUserInterface() = default;
  // Asks for proxy credentials; the values come in filled with the current ones.
  virtual TPromptResult AskProxyCredentials(const std::string& message, std::string& user,
                                            std::string& password, bool& remember) = 0;
  // The log-in window with a message (may be empty); Confirmed when the user logged in.
  virtual TPromptResult ShowLoginWindow(const std::string& message) = 0;
  // A message dialog; answers the index of the button chosen, -1 when none.
  virtual int ShowMessage(const std::string& title, const std::string& text,
                          const std::string& firstButton, const std::string& secondButton) = 0;
  virtual void ShowOutOfSpace(TOutOfSpaceKind kind) = 0;
  virtual void Beep() = 0;
  // The main window's parts the server object reaches, when the window exists.
  virtual bool MainWindowExists() = 0;
  virtual void RefreshStorageDisplay() = 0;
  virtual void ShowLinkEstablished() = 0;
  virtual void ShowPaymentWarning(const std::string& text) = 0;
  virtual bool OpenDocument(const std::string& url) = 0;
};

// Logs and declines every question (servers, tests, the time before the windows exist).
class THeadlessUserInterface : public IUserInterface {
 public:
  TPromptResult AskProxyCredentials(const std::string& message, std::string& user,
                                    std::string& password, bool& remember) override;
  TPromptResult ShowLoginWindow(const std::string& message) override;
  int ShowMessage(const std::string& title, const std::string& text, const std::string& firstButton,
                  const std::string& secondButton) override;
  void ShowOutOfSpace(TOutOfSpaceKind kind) override;
  void Beep() override {}
  bool MainWindowExists() override { return false; }
  void RefreshStorageDisplay() override {}
  void ShowLinkEstablished() override;
  void ShowPaymentWarning(const std::string& text) override;
  bool OpenDocument(const std::string&) override { return false; }
};

// The process's interface; a headless one until the windows set theirs.
IUserInterface& UserInterface();
void SetUserInterface(IUserInterface* ui);

}  // namespace varnel
