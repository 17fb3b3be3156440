#include "app/StartUnit.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "core/ErrHandlingUnit.h"
#include "core/LogUnit.h"
#include "settings/SettingsUnit.h"
#include "server/ServerUnit.h"
#include "core/TranslatorExU.h"
#include "platform/Dispatcher.h"
#include "platform/FileUtil.h"
#include "platform/Hash.h"
#include "platform/NamedObjects.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Unicode.h"

namespace varnel {

bool UpdatePending = false;

namespace {

constexpr const char* kStopEvent = "VL_STOPAPP_EVENT";
constexpr const char* kRestoreEvent = "VL_RESTORE_WINDOW_EVENT";
constexpr const char* kDailyHitMutex = "VarnelStorage.Mutex.DailyHit";
constexpr const char* kRegistryKey = "Software\\Varnel Storage";

TUninstallPrompt gUninstallPrompt;

volatile std::sig_atomic_t gTerminate = 0;
void OnTerminateSignal(int) { gTerminate = 1; }

bool IsSwitch(const std::string& arg, const char* word) {
  return SameTextAscii(arg, std::string("/") + word) || SameTextAscii(arg, std::string("--") + word);
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string CopyName(const std::string& path, const char* ext) { return ChangeFileExt(path, ext); }

// ---- stop mode ----

int RunStop() {
  TGlobalEvent stop(kStopEvent, true);
  if (!stop.HasHandle()) return 0;  // no running instance made it
  stop.Signal();
  Sleep(2000);
  std::string mutexName = InstanceMutexName(GetAppDataFolder());
  for (int i = 0; i < 50; ++i) {
    if (!IsMutexHeld(mutexName)) break;
    Sleep(100);
  }
  return 0;
}

// ---- install and uninstall ----

int RunInstall() {
  try {
    TSettings settings(GetAppDataFolder());
    settings.SetDate("INSTALL_DT", NowUtc());
    // The install usage report starts here once reports exist.
    for (RegRoot root : {RegRoot::CurrentUser, RegRoot::LocalMachine}) {
      RegWriteString(root, kRegistryKey, "", "");
      GrantEveryoneKeyAccess(root, kRegistryKey);
    }
    ForceFolder(settings.UpdateFolder(), true, true);
    ForceFolder(settings.DataFolder(), true, true);
    GrantEveryoneFileAccess(settings.ProgramFolder());
    GrantEveryoneFileAccess(settings.Executable());
    settings.SetAutostart(true);
  } catch (...) {
  }
  return 0;
}

int RunUninstall() {
  // Without a data folder every path below would be relative to wherever the program runs.
  if (GetAppDataFolder().empty()) {
    std::fprintf(stderr, "varnel-storage: no home or data folder; nothing removed\n");
    return 1;
  }
  std::string dataFolder;
  try {
    TSettings settings(GetAppDataFolder());
    dataFolder = settings.DataFolder();
    bool deleteStorage = false;
    bool confirmed = gUninstallPrompt && gUninstallPrompt(deleteStorage);
    std::string root = settings.GetStr("RootPath");
    if (confirmed && deleteStorage && !root.empty()) DeleteFolderTree(root, true, true, true);
    // The uninstall usage report starts here once reports exist.
    settings.ForgetProtectedValues();  // the desktop keyring outlives the data folder
    RegDeleteKeyTree(RegRoot::CurrentUser, kRegistryKey);
    RegDeleteKeyTree(RegRoot::LocalMachine, kRegistryKey);
    if (!root.empty()) DeleteFolderTree(settings.GetCacheFolder(), true, true, true);
    DeleteFolderTree(settings.UpdateFolder(), true, true, true);
    for (const auto& name : ProgramFileNames()) {
      ForceDeleteFile(CopyName(settings.ProgramFolder() + name, ".old"));
      ForceDeleteFile(CopyName(settings.ProgramFolder() + name, ".new"));
    }
    settings.SetAutostart(false);
  } catch (...) {
  }
  // Always, whatever failed above.
  if (dataFolder.empty()) dataFolder = GetAppDataFolder() + "Varnel Storage/";
  DeleteFolderTree(dataFolder, true, true, true);
  return 0;
}

// ---- complete update ----

int RunCompleteUpdate() {
  try {
    TGlobalMutex instance(InstanceMutexName(GetAppDataFolder()));
    if (!instance.Wait(3000)) return 0;
    std::string folder = GetProgramFolder();
    if (ReplaceProgramFiles(folder, ProgramFileNames())) {
      TSettings settings(GetAppDataFolder());
      settings.SetInt("ShowUpdatedBubble", 1);
    }
    instance.Release();
  } catch (...) {
  }
  return 0;
}

// ---- normal start ----

void PrintHelp() {
  std::printf(
      "Usage: varnel-storage [switch] [--wait] [--headless]\n"
      "Keeps your storage folder in sync with your online storage.\n\n"
      "  /STOP, --stop                     ask the running instance to exit\n"
      "  /INSTALL, --install               set up autostart and folders for this user\n"
      "  /UNINSTALL, --uninstall           remove this user's settings and autostart entry\n"
      "  /COMPLETEUPDATE, --completeupdate finish a downloaded update\n"
      "  /WIZARD, --wizard                 show the first-run wizard\n"
      "  /STARTUP, --startup               start hidden in the tray\n"
      "  /FIDDLER, --fiddler               route requests through a local debugging proxy\n"
      "  /WAIT, --wait                     wait up to 30 s for a closing instance\n"
      "  --headless                        run the engine without windows\n"
      "  --help, --version\n");
}

// The headless message loop: polls the two events every 100 ms and runs posted work.
void RunHeadlessLoop(TQueueDispatcher& dispatcher) {
  TGlobalEvent stop(kStopEvent, false);
  TGlobalEvent restore(kRestoreEvent, false);
  Log(lcSync, 2, "Headless instance running");
  while (!gTerminate) {
    dispatcher.WaitAndProcess(100);
    if (restore.Wait(0)) {
      restore.Reset();
      Log(lcSync, 2, "Another start asked to show the window; running headless");
    }
    if (stop.Wait(0)) {
      stop.Reset();
      Log(lcSync, 2, "Stop requested");
      break;
    }
  }
}

// A start that cannot go on says why, on standard error and in the log, and ends with an error.
// It is never taken for "another instance runs": any local user could otherwise keep this
// user's client from ever starting, without a word.
int RefuseStart(const std::string& appData, const std::string& why) {
  std::fprintf(stderr, "varnel-storage: not started: %s\n", why.c_str());
  try {
    TSettings settings(appData);
    ConfigureLogging(settings.LogOptions());
  } catch (...) {
  }
  Log(lcSync, 3, "Not started: " + why);
  return 1;
}

int RunNormal(const TCommandLine& cmd) {
  std::string appData = GetAppDataFolder();
  if (appData.empty()) {
    std::fprintf(stderr, "varnel-storage: no home or data folder\n");
    return 1;
  }
  std::string problem;
  if (GetRuntimeFolder(&problem).empty())
    return RefuseStart(appData, "the private runtime folder cannot be used: " + problem);
  auto instance = std::make_unique<TGlobalMutex>(InstanceMutexName(appData));
  if (!instance->HasHandle())
    return RefuseStart(appData, "the instance lock cannot be opened in " + GetRuntimeFolder());
  if (!instance->Wait(cmd.wait ? 30000 : 0)) {
    SignalGlobalEvent(kRestoreEvent);
    return 0;
  }

  TQueueDispatcher dispatcher;
  SetMainDispatcher(&dispatcher);
  struct sigaction sa {};
  sa.sa_handler = OnTerminateSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  auto settings = std::make_unique<TSettings>(appData);
  ConfigureLogging(settings->LogOptions());
  if (cmd.fiddler) settings->SetInt("ViaFiddler", 1);
  Log(lcSync, 2, std::string("Varnel Storage ") + ProgramFileVersion() + " started");
  auto errorList = std::make_unique<TVLErrorList>();
  auto server = std::make_unique<TVLServer>(*settings);  // its thread waits for log-in requests
  // Then the wizard, or the sync manager with the main window, the storage browser and the
  // update window, then the daily report.
  if (cmd.wizard || !settings->IsConfigured()) {
    settings->Hidden = false;
    Log(lcSync, 2, "Not configured yet: the account wizard sets up the storage folder");
  } else {
    settings->Hidden = cmd.startup;
    server->RequestRelogin();
  }

  RunHeadlessLoop(dispatcher);

  // Shutdown, in order: let a running daily report finish (about 30 s at most).
  {
    TGlobalMutex dailyHit(kDailyHitMutex);
    for (int i = 0; i < 601; ++i) {
      if (dailyHit.Wait(50)) {
        dailyHit.Release();
        break;
      }
      dispatcher.ProcessPending();
    }
  }
  if (UpdatePending) {
    std::string exe = settings->Executable();
    std::string next = CopyName(exe, ".new");
    // A program is started directly; the desktop's "open" handler would not run it.
    RunProcess(FileExistsNoDir(next) ? next : exe, "/completeupdate");
  }
  // Then the sync manager and the server object go, then the error list.
  server.reset();
  errorList.reset();
  Log(lcSync, 2, "Stopped");
  settings.reset();
  dispatcher.Shutdown();
  SetMainDispatcher(nullptr);
  instance.reset();
  return 0;
}

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  TCommandLine cmd;
  if (!args.empty()) {
    const std::string& first = args[0];
    if (IsSwitch(first, "STOP")) cmd.mode = TProgramMode::Stop;
    else if (IsSwitch(first, "INSTALL")) cmd.mode = TProgramMode::Install;
    else if (IsSwitch(first, "UNINSTALL")) cmd.mode = TProgramMode::Uninstall;
    else if (IsSwitch(first, "COMPLETEUPDATE")) cmd.mode = TProgramMode::CompleteUpdate;
    else if (SameTextAscii(first, "--help") || SameTextAscii(first, "-h")) cmd.mode = TProgramMode::Help;
    else if (SameTextAscii(first, "--version")) cmd.mode = TProgramMode::Version;
    else if (IsSwitch(first, "WIZARD")) cmd.wizard = true;
    else if (IsSwitch(first, "STARTUP")) cmd.startup = true;
    else if (IsSwitch(first, "FIDDLER")) cmd.fiddler = true;
  }
  for (const auto& a : args) {
    if (IsSwitch(a, "WAIT")) cmd.wait = true;
    if (SameTextAscii(a, "--headless")) cmd.headless = true;
  }
  return cmd;
}

std::string InstanceMutexName(const std::string& appDataFolder) {
  return "VarnelStorage.Mutex.APP" + std::to_string(HashStr(appDataFolder, true));
}

void SetUninstallPrompt(TUninstallPrompt prompt) { gUninstallPrompt = std::move(prompt); }

std::vector<std::string> ProgramFileNames() { return {"varnel-storage"}; }

bool ReplaceProgramFiles(const std::string& folder, const std::vector<std::string>& files) {
  for (const auto& name : files) ForceDeleteFile(CopyName(folder + name, ".old"));
  bool all = true;
  for (const auto& name : files) {
    std::string file = folder + name;
    std::string fresh = CopyName(file, ".new");
    bool result = false;
    if (!FileExistsNoDir(fresh)) {
      all = false;
      continue;
    }
    ForceDeleteFile(file);
    if (FileExistsNoDir(file)) {
      ForceDeleteFile(CopyName(file, ".old"));
      std::rename(file.c_str(), CopyName(file, ".old").c_str());
    }
    if (FileExistsNoDir(file)) {
      result = true;  // still in place: the ".new" copy waits for the next try
    } else {
      result = ForceCopyFile(fresh, file, true, true);
      if (!FileExistsNoDir(file)) {
        Sleep(1000);
        result = ForceCopyFile(fresh, file, true, true);
      } else {
        result = true;
      }
      ForceDeleteFile(fresh);
    }
    all = all && result;
  }
  return all;
}

int RunProgram(const std::vector<std::string>& args) {
  TCommandLine cmd = ParseCommandLine(args);
  switch (cmd.mode) {
    case TProgramMode::Help: PrintHelp(); return 0;
    case TProgramMode::Version: std::printf("Varnel Storage %s\n", ProgramFileVersion()); return 0;
    case TProgramMode::Stop: return RunStop();
    default: break;
  }
  LoadLanguage("en", "", "TRANSLATE");
  AddMacro("BRAND=Varnel Storage");
  AddMacro("BRAND_DIR=Varnel Storage");
  AddMacro("URL=" + DefaultHomePage());
  AddMacro("NEWLINE=\r\n");
  switch (cmd.mode) {
    case TProgramMode::Install: return RunInstall();
    case TProgramMode::Uninstall: return RunUninstall();
    case TProgramMode::CompleteUpdate: return RunCompleteUpdate();
    default: return RunNormal(cmd);
  }
}

}  // namespace varnel
