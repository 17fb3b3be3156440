#pragma once
// The program's entry: the command line, the one-shot modes (stop, install, uninstall,
// complete update) and the normal start with its fixed creation and shutdown order.
// Everything here runs on the main thread.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace varnel {

enum class TProgramMode {
  Normal, Stop, Install, Uninstall, CompleteUpdate, Help, Version,
  Login, Status, Pause, Resume, Account, ConfirmDeletes, RestoreDeletes,
  Usage  // an unknown GNU switch: the usage goes to standard error, exit code 2
};

// Exit code of `--status`, `--pause` and `--resume` when no instance runs for the data folder.
constexpr int kExitNotRunning = 3;
constexpr int kExitUsage = 2;

struct TCommandLine {
  TProgramMode mode = TProgramMode::Normal;
  bool wizard = false;    // "/WIZARD" first
  bool startup = false;   // "/STARTUP" first: start hidden
  bool fiddler = false;   // "/FIDDLER" first
  bool wait = false;      // "/WAIT" anywhere: wait up to 30 s for the instance mutex
  bool headless = false;  // "--headless" anywhere: the engine without windows
  bool json = false;      // "--json" anywhere: `--status` answers one JSON object
  // "--login EMAIL" first, with "--server URL", "--ca-file FILE", "--storage-folder DIR" and
  // "--signup" anywhere.
  std::string loginEmail, server, caFile, storageFolder;
  // "--password-from DIR": the sealed password of the data folder under DIR (an XDG data
  // home of this user) instead of one typed or piped in.
  std::string passwordFrom;
  bool signUp = false;
  std::string badSwitch;  // the unknown GNU switch (mode Usage)
};

// Switches are matched without regard to ASCII case; each also has a GNU form ("--stop").
// Only the first argument selects a mode; "/WAIT", "--headless", "--json" and the options of
// "--login" count anywhere. Any other argument is ignored, except an unknown "--word".
TCommandLine ParseCommandLine(const std::vector<std::string>& args);

// Name of the per-user instance mutex (without the "Global\" prefix).
std::string InstanceMutexName(const std::string& appDataFolder);

// Asks whether uninstall may delete the storage folder. Answers true for OK ("Confirm") and
// sets deleteStorage from the check box. Until the dialog exists the answer is "Skip".
using TUninstallPrompt = std::function<bool(bool& deleteStorage)>;
void SetUninstallPrompt(TUninstallPrompt prompt);

// Names of the program files beside the executable that an update replaces.
std::vector<std::string> ProgramFileNames();

// Replaces each file of folder by its ".new" copy (the complete-update steps without the
// mutex). True when every file was replaced.
bool ReplaceProgramFiles(const std::string& folder, const std::vector<std::string>& files);

// Set by the self-update when a ".new" copy waits; shutdown then starts the completion.
// Atomic: the update runs on the daily report's thread, the shutdown reads it on the main one.
extern std::atomic<bool> UpdatePending;

// Runs the program with its arguments (without the program name); answers the exit code.
int RunProgram(const std::vector<std::string>& args);

}  // namespace varnel
