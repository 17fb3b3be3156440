#pragma once
// `--login`: the account set-up of the first-run wizard without windows. Logs in (or signs
// up) through the server object and, only when that worked, stores what the wizard stores:
// the account, the sealed password, the storage folder and the sync-all choice.
//
// The attempt runs against a throw-away copy of the settings in the private runtime folder, so
// a failed attempt leaves the user's settings exactly as they were (also when the process is
// killed half-way). Main thread only; the caller holds the instance mutex and has a main
// dispatcher set.
#include <string>

namespace varnel {

struct TLoginRequest {
  std::string email, password;
  std::string server;         // the service's base address; empty: keep the configured one
  std::string caFile;         // trusted in addition to the system's CAs; empty: keep
  std::string storageFolder;  // empty: keep the configured one, else the default folder
  bool signUp = false;
};

struct TLoginOutcome {
  bool ok = false;
  std::string message;        // the service's reason, or what could not be done
  std::string storageFolder;  // with a trailing "/"
};

// The wizard's checks of an address ("?*@?*.?*") and of a new password (5 to 50 characters).
bool IsPlausibleEmail(const std::string& email);
bool IsAcceptablePassword(const std::string& password);

TLoginOutcome LogInAndStore(const std::string& appDataFolder, const TLoginRequest& request);

// Reads a password: from the terminal without echo (prompt on standard error), or the first
// line of standard input when that is no terminal. False when nothing could be read.
bool ReadPassword(const std::string& prompt, std::string& password);

}  // namespace varnel
