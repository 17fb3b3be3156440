#include "app/StartUnit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "app/ControlUnit.h"
#include "app/HeadlessUnit.h"
#include "app/LoginUnit.h"

#include "core/ErrHandlingUnit.h"
#include "core/LogUnit.h"
#include "settings/SettingsUnit.h"
#include "server/ServerUnit.h"
#include "sync/SyncManagerUnit.h"
#include "service/HitsUnit.h"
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

std::atomic<bool> UpdatePending{false};

namespace {

constexpr const char* kStopEvent = "VL_STOPAPP_EVENT";
constexpr const char* kRestoreEvent = "VL_RESTORE_WINDOW_EVENT";

// One instance runs per data folder, and one user may run several (a second client for
// another account or folder); each instance's events carry its data folder's hash, so "stop"
// reaches the instance of this data folder and no other.
std::string InstanceEventName(const char* base, const std::string& appData) {
  return std::string(base) + "." + std::to_string(HashStr(appData, true));
}
constexpr const char* kDailyHitMutex = kDailyHitMutexName;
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
  TGlobalEvent stop(InstanceEventName(kStopEvent, GetAppDataFolder()), true);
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

// Waits up to 15 s for an install report. One still running is left to the ending process
// rather than joined, which could hold the exit for as long as the request hangs.
void FinishInstallReport(std::unique_ptr<TInstallHitThread> report) {
  if (report && !report->WaitDone(15000)) (void)report.release();
}

int RunInstall() {
  try {
    TSettings settings(GetAppDataFolder());
    settings.SetDate("INSTALL_DT", NowUtc());
    auto report = StartInstallReport(settings, true);
    for (RegRoot root : {RegRoot::CurrentUser, RegRoot::LocalMachine}) {
      RegWriteString(root, kRegistryKey, "", "");
      GrantEveryoneKeyAccess(root, kRegistryKey);
    }
    ForceFolder(settings.UpdateFolder(), true, true);
    ForceFolder(settings.DataFolder(), true, true);
    GrantEveryoneFileAccess(settings.ProgramFolder());
    GrantEveryoneFileAccess(settings.Executable());
    settings.SetAutostart(true);
    FinishInstallReport(std::move(report));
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
    // Sent before the settings go: it names the installation and the login.
    auto report = StartInstallReport(settings, false);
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
    FinishInstallReport(std::move(report));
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
    // The files an update left waiting, else the program's own.
    const std::string updateFolder = folder + "Update/";
    std::vector<std::string> files = PendingUpdateFiles(updateFolder);
    if (files.empty()) files = ProgramFileNames();
    if (ReplaceProgramFiles(folder, files)) {
      ClearPendingUpdateFiles(updateFolder);
      TSettings settings(GetAppDataFolder());
      settings.SetInt("ShowUpdatedBubble", 1);
    }
    instance.Release();
  } catch (...) {
  }
  return 0;
}

// ---- normal start ----

void PrintHelp(std::FILE* out) {
  std::fprintf(
      out,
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
      "  --login EMAIL [--server URL] [--ca-file FILE] [--storage-folder DIR] [--signup]\n"
      "        [--password-from DATA_HOME]  (the password another client of yours stored)\n"
      "                                    log in (or sign up) and store the account; the\n"
      "                                    password is read from the terminal or standard input\n"
      "  --account                         show the stored account; exit 1 when there is none\n"
      "  --status [--json]                 show what the running instance does\n"
      "  --pause, --resume                 pause or resume the running instance\n"
      "  --confirm-deletes                 let a held mass deletion go ahead\n"
      "  --restore-deletes                 bring the held deletions' items back instead\n"
      "  --help, --version\n\n"
      "The switches that talk to the running instance exit with 3 when none runs.\n");
}

// The engine behind the headless program and the control socket. Until the sync manager joins,
// the server object's log-in and a pause flag are all there is to report.
// The sync manager plugs in here: create it (after the server object), Start() it, and point
// the three members at its Status(), ItemInfoText(root, true, true) and SetPaused(); the
// holder's destructor must free it before the server object goes.
struct TEngineHolder {
  THeadlessEngine engine;
  std::atomic<bool> paused{false};
  std::unique_ptr<TSyncManager> manager;  // only when an account is configured

  TEngineHolder(TSettings& settings, TVLServer& server, TVLErrorList& errors, bool configured) {
    if (configured) {
      manager = std::make_unique<TSyncManager>(settings, server, errors, settings.GetStr("RootPath"));
      if (!manager->Failed()) manager->Start();
    }
    engine.Status = [this, &server] {
      if (manager && !manager->Failed()) return manager->Status();
      TSyncStatus s;
      s.Overall = paused ? TSyncOverall::Paused
                         : server.IsLoggedIn() ? TSyncOverall::Idle : TSyncOverall::Offline;
      if (manager) {
        s.Overall = TSyncOverall::Error;
        s.RecentErrors.push_back(manager->Error());
      }
      return s;
    };
    engine.InfoText = [this, &settings, &server] {
      std::string user = settings.GetStr("UserName");
      std::string root = settings.GetStr("RootPath");
      std::string text = "Account: " + (user.empty() ? std::string("(none)") : user) + "\n" +
                         "Server: " + settings.UrlSetting("URLGLOBAL") + "\n" +
                         "Storage folder: " + (root.empty() ? std::string("(none)") : root) + "\n" +
                         "Logged in: " + (server.IsLoggedIn() ? "yes" : "no") + "\n";
      if (manager && !manager->Failed()) {
        // The engine's lines end in CR LF; the status printer would show the CR as a mask.
        std::string info = manager->ItemInfoText("", true, true);
        for (size_t p = 0; (p = info.find("\r\n", p)) != std::string::npos;) info.erase(p, 1);
        text += info + "\n";
      }
      return text;
    };
    engine.SetPaused = [this](bool on) {
      paused = on;
      if (manager && !manager->Failed()) manager->SetPaused(on);
    };
    engine.AnswerDeletes = [this](bool confirm) {
      return manager && !manager->Failed() &&
             manager->AnswerMassDelete(confirm ? TMassDeleteAnswer::Confirm : TMassDeleteAnswer::Restore);
    };
  }
  // The sync manager goes before the server object and the error list it works with.
  ~TEngineHolder() { manager.reset(); }
};

// The headless message loop: polls the two events, runs posted work and keeps the status
// display current. A live terminal line is redrawn as often as it may change while work runs;
// otherwise twice a second is enough, so that an idle program stays asleep.
// every10s: the daily report's test, made every 10 seconds while the program runs.
void RunHeadlessLoop(TQueueDispatcher& dispatcher, const THeadlessEngine& engine,
                     const std::function<void()>& every10s) {
  TGlobalEvent stop(InstanceEventName(kStopEvent, GetAppDataFolder()), false);
  TGlobalEvent restore(InstanceEventName(kRestoreEvent, GetAppDataFolder()), false);
  TStatusPrinter printer(stdout, ::isatty(STDOUT_FILENO) != 0);
  Log(lcSync, 2, "Headless instance running");
  auto nextCheck = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!gTerminate) {
    if (std::chrono::steady_clock::now() >= nextCheck) {
      nextCheck = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      every10s();
    }
    const TSyncStatus status = engine.Status();
    printer.Update(status);
    dispatcher.WaitAndProcess(printer.Live() && status.Overall == TSyncOverall::Syncing ? TStatusPrinter::kRedrawMs : 500);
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
  printer.Finish();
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
    SignalGlobalEvent(InstanceEventName(kRestoreEvent, appData));
    return 0;
  }

  TQueueDispatcher dispatcher;
  SetMainDispatcher(&dispatcher);
  struct sigaction sa {};
  sa.sa_handler = OnTerminateSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // The status display may write into a pipe whose reader is gone; that must not end the sync.
  std::signal(SIGPIPE, SIG_IGN);

  auto settings = std::make_unique<TSettings>(appData);
  ConfigureLogging(settings->LogOptions());
  if (cmd.fiddler) settings->SetInt("ViaFiddler", 1);
  Log(lcSync, 2, std::string("Varnel Storage ") + ProgramFileVersion() + " started");
  auto errorList = std::make_unique<TVLErrorList>();
  auto server = std::make_unique<TVLServer>(*settings);  // its thread waits for log-in requests
  // Then the wizard, or the sync manager with the main window, the storage browser and the
  // update window, then the daily report.
  const bool configured = !cmd.wizard && settings->IsConfigured();
  if (!configured) {
    settings->Hidden = false;
    Log(lcSync, 2, "Not configured yet: the account wizard sets up the storage folder");
  }
  auto engine = std::make_unique<TEngineHolder>(*settings, *server, *errorList, configured);
  const bool engineFailed = engine->manager && engine->manager->Failed();
  if (engineFailed) {
    // Nothing would sync; say why instead of idling.
    std::fprintf(stderr, "varnel-storage: the sync engine cannot start: %s\n", engine->manager->Error().c_str());
    Log(lcSync, 3, "The sync engine cannot start: " + engine->manager->Error());
    gTerminate = 1;
  }
  if (configured) {
    settings->Hidden = cmd.startup;
    server->RequestRelogin();
  }
  std::string controlProblem;
  std::string controlPath = ControlSocketPath(appData, &controlProblem);
  auto control = std::make_unique<TControlServer>(
      controlPath, [&engine = engine->engine](const std::string& r) { return AnswerControlRequest(engine, r); });
  // Without the socket the program still syncs; only --status cannot reach it.
  if (controlPath.empty() || !control->Start(&controlProblem))
    Log(lcSync, 3, "No control socket: " + controlProblem);

  // The daily report: now when it is due, then tested every 10 seconds.
  TUpdateOptions updateOptions = ProgramUpdateOptions(*settings);
  updateOptions.onPending = [] { UpdatePending = true; };
  auto dailyReports = std::make_unique<TDailyReports>(*settings, std::move(updateOptions));
  dailyReports->CheckDue();

  RunHeadlessLoop(dispatcher, engine->engine, [&] { dailyReports->CheckDue(); });

  control.reset();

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
  dailyReports.reset();  // one still running is ended: its download aborts
  if (UpdatePending) {
    std::string exe = settings->Executable();
    std::string next = CopyName(exe, ".new");
    // A program is started directly; the desktop's "open" handler would not run it.
    RunProcess(FileExistsNoDir(next) ? next : exe, "/completeupdate");
  }
  // Then the sync manager and the server object go, then the error list.
  engine.reset();
  server.reset();
  errorList.reset();
  Log(lcSync, 2, "Stopped");
  settings.reset();
  dispatcher.Shutdown();
  SetMainDispatcher(nullptr);
  instance.reset();
  return engineFailed ? 1 : 0;  // a service manager or script must see that nothing synced
}

// ---- command-line log-in ----

int RunLogin(const TCommandLine& cmd) {
  std::string appData = GetAppDataFolder();
  if (appData.empty()) {
    std::fprintf(stderr, "varnel-storage: no home or data folder\n");
    return 1;
  }
  std::string problem;
  if (GetRuntimeFolder(&problem).empty()) {
    std::fprintf(stderr, "varnel-storage: the private runtime folder cannot be used: %s\n", problem.c_str());
    return 1;
  }
  TLoginRequest request;
  request.email = cmd.loginEmail;
  request.server = cmd.server;
  request.caFile = cmd.caFile;
  request.storageFolder = cmd.storageFolder;
  request.signUp = cmd.signUp;
  if (!IsPlausibleEmail(request.email)) {
    std::fprintf(stderr, "varnel-storage: \"%s\" is no e-mail address\n", request.email.c_str());
    return kExitUsage;
  }
  // Held for the whole attempt: a start meanwhile must not read half-written settings.
  TGlobalMutex instance(InstanceMutexName(appData));
  if (!instance.HasHandle() || !instance.Wait(0)) {
    std::fprintf(stderr,
                 "varnel-storage: an instance runs for this data folder; stop it first "
                 "(varnel-storage --stop)\n");
    return 1;
  }
  if (!cmd.passwordFrom.empty()) {
    // Another client of this user on the same account: its sealed password, never in the clear
    // on disk or in the process list.
    std::string from = IncludeTrailingSlash(cmd.passwordFrom);
    if (!FolderExists(from + "Varnel Storage/")) {
      std::fprintf(stderr, "varnel-storage: no data folder in %s\n", from.c_str());
      return 1;
    }
    TSettings other(from);
    if (other.GetStr("UserName") != request.email) {
      std::fprintf(stderr, "varnel-storage: the data folder in %s is not set up for %s\n", from.c_str(),
                   request.email.c_str());
      return 1;
    }
    request.password = other.GetProtected("UserPass");
    if (request.password.empty()) {
      std::fprintf(stderr, "varnel-storage: no stored password in %s\n", from.c_str());
      return 1;
    }
  } else if (!ReadPassword("Password for " + request.email + ": ", request.password)) {
    std::fprintf(stderr, "varnel-storage: no password given\n");
    return 1;
  }
  if (request.signUp) {
    if (!IsAcceptablePassword(request.password)) {
      std::fprintf(stderr, "varnel-storage: the password must be from 5 to 50 characters long\n");
      return 1;
    }
    if (::isatty(STDIN_FILENO)) {
      std::string again;
      if (!ReadPassword("Once more: ", again) || again != request.password) {
        std::fprintf(stderr, "varnel-storage: the two passwords differ\n");
        return 1;
      }
    }
  }
  TQueueDispatcher dispatcher;
  SetMainDispatcher(&dispatcher);
  TLoginOutcome outcome;
  {
    TSettings settings(appData);
    ConfigureLogging(settings.LogOptions());
  }
  outcome = LogInAndStore(appData, request);
  dispatcher.Shutdown();
  SetMainDispatcher(nullptr);
  std::fill(request.password.begin(), request.password.end(), '\0');
  if (!outcome.ok) {
    std::fprintf(stderr, "varnel-storage: %s failed: %s\n", request.signUp ? "sign-up" : "log-in",
                 outcome.message.c_str());
    return 1;
  }
  std::printf("Logged in as %s.\nStorage folder: %s\n", request.email.c_str(),
              outcome.storageFolder.c_str());
  return 0;
}

int RunAccount() {
  std::string appData = GetAppDataFolder();
  if (appData.empty()) return 1;
  TSettings settings(appData);
  if (!settings.IsConfigured()) {
    std::fprintf(stderr, "varnel-storage: no account is set up for %s\n", settings.DataFolder().c_str());
    return 1;
  }
  std::printf("user=%s\nserver=%s\nstorage=%s\n", settings.GetStr("UserName").c_str(),
              settings.UrlSetting("URLGLOBAL").c_str(), settings.GetStr("RootPath").c_str());
  return 0;
}

// ---- talking to the running instance ----

int RunControl(const TCommandLine& cmd) {
  std::string appData = GetAppDataFolder();
  std::string problem;
  std::string path = appData.empty() ? std::string() : ControlSocketPath(appData, &problem);
  const char* request = cmd.mode == TProgramMode::Pause            ? "pause"
                        : cmd.mode == TProgramMode::Resume         ? "resume"
                        : cmd.mode == TProgramMode::ConfirmDeletes ? "confirm-deletes"
                        : cmd.mode == TProgramMode::RestoreDeletes ? "restore-deletes"
                        : cmd.json                                 ? "status json"
                                                                   : "status";
  std::string answer;
  TControlResult r = path.empty() ? TControlResult::NotRunning : ControlRequest(path, request, answer);
  if (r == TControlResult::NotRunning) {
    std::fprintf(stderr, "varnel-storage: not running (no instance for this data folder)\n");
    return kExitNotRunning;
  }
  if (r == TControlResult::Failed) {
    std::fprintf(stderr, "varnel-storage: the running instance did not answer\n");
    return 1;
  }
  if (answer.rfind("error:", 0) == 0) {
    std::fprintf(stderr, "varnel-storage: %s", answer.c_str());
    return 1;
  }
  std::fwrite(answer.data(), 1, answer.size(), stdout);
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
    else if (SameTextAscii(first, "--login")) cmd.mode = TProgramMode::Login;
    else if (SameTextAscii(first, "--status")) cmd.mode = TProgramMode::Status;
    else if (SameTextAscii(first, "--pause")) cmd.mode = TProgramMode::Pause;
    else if (SameTextAscii(first, "--resume")) cmd.mode = TProgramMode::Resume;
    else if (SameTextAscii(first, "--confirm-deletes")) cmd.mode = TProgramMode::ConfirmDeletes;
    else if (SameTextAscii(first, "--restore-deletes")) cmd.mode = TProgramMode::RestoreDeletes;
    else if (SameTextAscii(first, "--account")) cmd.mode = TProgramMode::Account;
    else if (IsSwitch(first, "WIZARD")) cmd.wizard = true;
    else if (IsSwitch(first, "STARTUP")) cmd.startup = true;
    else if (IsSwitch(first, "FIDDLER")) cmd.fiddler = true;
  }
  // GNU switches that stand alone, in any position (only the first selects a mode).
  static const char* const kKnown[] = {"--stop", "--install", "--uninstall", "--completeupdate",
                                       "--wizard", "--startup", "--fiddler", "--wait",
                                       "--headless", "--help", "--version", "--status",
                                       "--pause", "--resume", "--account", "--json", "--signup",
                                       "--confirm-deletes", "--restore-deletes"};
  auto bad = [&](const std::string& arg) {
    if (cmd.badSwitch.empty()) cmd.badSwitch = arg;
    cmd.mode = TProgramMode::Usage;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (IsSwitch(a, "WAIT")) cmd.wait = true;
    if (SameTextAscii(a, "--headless")) cmd.headless = true;
    if (SameTextAscii(a, "--json")) cmd.json = true;
    if (SameTextAscii(a, "--signup")) cmd.signUp = true;
    // Switches with a value take the next argument, whatever it looks like.
    std::string* value = SameTextAscii(a, "--login")            ? &cmd.loginEmail
                         : SameTextAscii(a, "--server")         ? &cmd.server
                         : SameTextAscii(a, "--ca-file")        ? &cmd.caFile
                         : SameTextAscii(a, "--storage-folder") ? &cmd.storageFolder
                         : SameTextAscii(a, "--password-from")  ? &cmd.passwordFrom
                                                                : nullptr;
    if (value) {
      if (i + 1 >= args.size()) bad(a);
      else *value = args[++i];
      continue;
    }
    if (a.rfind("--", 0) != 0) continue;  // Windows forms and other words are ignored
    bool known = false;
    for (const char* k : kKnown) known = known || SameTextAscii(a, k);
    if (!known) bad(a);
  }
  if (cmd.mode == TProgramMode::Login && cmd.loginEmail.empty()) bad("--login");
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
    case TProgramMode::Usage:
      std::fprintf(stderr, "varnel-storage: unknown switch or missing value: %s\n", cmd.badSwitch.c_str());
      PrintHelp(stderr);
      return kExitUsage;
    case TProgramMode::Help: PrintHelp(stdout); return 0;
    case TProgramMode::Version: std::printf("Varnel Storage %s\n", ProgramFileVersion()); return 0;
    case TProgramMode::Stop: return RunStop();
    case TProgramMode::Status:
    case TProgramMode::Pause:
    case TProgramMode::Resume:
    case TProgramMode::ConfirmDeletes:
    case TProgramMode::RestoreDeletes: return RunControl(cmd);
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
    case TProgramMode::Login: return RunLogin(cmd);
    case TProgramMode::Account: return RunAccount();
    default: return RunNormal(cmd);
  }
}

}  // namespace varnel
