/*
 * Logs in from the command line. LogInAndStore checks the request and tries the log-in against a
 * copy of the user's settings in a private staging folder; only when the service accepts both the
 * log-in and the backup-set request does it write the account, server and storage folder into the
 * real settings. The staging folder is removed when the function returns. ReadPassword reads a
 * password from standard input, turning terminal echo off while a terminal is used and restoring
 * it on return or on SIGINT and SIGTERM. Two small checks judge the shape of an e-mail address and
 * a password.
 */
#include "app/LoginUnit.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

#include "core/FSScanUnit.h"
#include "core/LogUnit.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"
#include "server/ServerUnit.h"
#include "settings/SettingsUnit.h"
#include "store/SQLiteDBUnit.h"

namespace varnel {

namespace {

// An absolute form of a path the user typed (relative to the working folder).
std::string Absolute(const std::string& path) {
  // Empty and absolute paths stay as typed, and so does any path that cannot be resolved;
  // "certs/../ca.pem" in /work gives "/work/ca.pem".
  if (path.empty() || path[0] == '/') return path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// The service's texts carry the wizard's line breaks; a terminal line reads better without.
std::string OneLine(const std::string& text) {
  // CR LF becomes one space and a lone CR or LF becomes one space, so "a\r\nb" gives "a b".
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i] == '\n' || text[i] == '\r' ? ' ' : text[i];
  }
  return out;
}

// A private, throw-away application data folder in the runtime folder; removed with all it
// holds (and with any password it put into the desktop keyring) at the end of the scope.
class TStagingFolder {
 public:
  TStagingFolder() {
    std::string runtime = GetRuntimeFolder();
    if (runtime.empty()) return;
    std::string tmpl = runtime + "login.XXXXXX";
    // mkdtemp fills in the X's and creates the folder with mode 0700; when it fails path_ stays
    // empty, which the caller checks.
    if (::mkdtemp(tmpl.data())) path_ = tmpl + "/";
  }
  ~TStagingFolder() {
    if (!path_.empty()) DeleteFolderTree(path_, true, true, false);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Copies the user's settings into the staging store with the connection values overridden,
// so that the attempt sees the same proxy, limits and identity as the program would.
bool PrepareStaging(const TSettings& real, const std::string& stagingDataFolder,
                    const TLoginRequest& request) {
  // With no real store yet, the copy starts from an empty value map.
  if (!ForceFolder(stagingDataFolder, false, true)) return false;
  std::unique_ptr<std::map<std::string, std::string>> values;
  if (FileExistsNoDir(real.StoreFile())) {
    TVLSimpleDatabaseSQLite source(real.StoreFile(), "config");
    if (!source.IsOpen() || !source.LoadValues(values)) return false;
  }
  if (!values) values = std::make_unique<std::map<std::string, std::string>>();
  // Removes every key that matches the name while ignoring ASCII case before setting it, so a
  // stored "urlglobal" cannot survive beside the new "URLGLOBAL".
  auto put = [&](const char* name, const std::string& value) {
    for (auto it = values->begin(); it != values->end();)
      it = SameTextAscii(it->first, name) ? values->erase(it) : std::next(it);
    (*values)[name] = value;
  };
  if (!request.server.empty()) put("URLGLOBAL", request.server);
  if (!request.caFile.empty()) put("CAFile", request.caFile);
  TVLSimpleDatabaseSQLite staged(stagingDataFolder + "config.dat", "config");
  // All values go in inside one transaction; the first failed write returns false before the
  // commit.
  if (!staged.IsOpen() || !staged.BeginTransaction()) return false;
  for (const auto& [name, value] : *values)
    if (!staged.SetValue(name, value)) return false;
  if (!staged.Commit()) return false;
  // Sealed values (the proxy password) open only under the same key.
  std::string key = real.DataFolder() + "secret.key";
  // The key is copied only when the real data folder has one.
  if (FileExistsNoDir(key)) {
    std::error_code ec;
    std::filesystem::copy_file(key, stagingDataFolder + "secret.key", ec);
    if (ec) return false;
    ::chmod((stagingDataFolder + "secret.key").c_str(), 0600);
  }
  return true;
}

TLoginOutcome Fail(const std::string& why) {
  TLoginOutcome o;
  o.message = why;
  return o;
}

}  // namespace

bool IsPlausibleEmail(const std::string& email) {
  auto at = email.find('@');
  if (at == std::string::npos || at == 0) return false;
  auto dot = email.rfind('.');
  return dot != std::string::npos && dot > at + 1 && dot + 1 < email.size();
}

bool IsAcceptablePassword(const std::string& password) {
  // Counts bytes, not characters.
  return password.size() >= 5 && password.size() <= 50;
}

TLoginOutcome LogInAndStore(const std::string& appDataFolder, const TLoginRequest& request) {
  TSettings real(appDataFolder);
  if (!real.StoreOpen())
    return Fail("the settings store " + real.StoreFile() + " cannot be opened");
  std::string server = request.server;
  if (!server.empty() && server.back() != '/') server += '/';
  if (!server.empty() && server.rfind("https://", 0) != 0 && server.rfind("http://", 0) != 0)
    return Fail("the server address must begin with https://");
  std::string caFile = Absolute(request.caFile);
  if (!caFile.empty() && !FileExistsNoDir(caFile)) return Fail("no such CA file: " + caFile);
  // The storage folder comes from the request if given, otherwise from the stored RootPath,
  // otherwise from "Varnel Storage" in the documents folder.
  std::string root =
      request.storageFolder.empty() ? real.GetStr("RootPath") : Absolute(request.storageFolder);
  if (root.empty()) {
    std::string docs = GetDocumentsFolder();
    if (docs.empty()) return Fail("no documents folder to put the storage folder in");
    root = docs + "Varnel Storage";
  }
  root = IncludeTrailingSlash(root);

  TStagingFolder staging;
  if (staging.path().empty()) return Fail("no private runtime folder for the log-in");
  TLoginRequest staged = request;
  staged.server = server;
  staged.caFile = caFile;
  if (!PrepareStaging(real, staging.path() + "Varnel Storage/", staged))
    return Fail("the settings could not be prepared for the log-in");

  std::string status, errorText;
  bool loggedIn = false;
  {
    TSettings trial(staging.path());
    {
      TVLServer serverObject(trial);
      auto auth =
          serverObject.Auth(request.email, request.password, true, true, false, request.signUp);
      TVLServer::WaitFor(*auth);
      status = auth->Status;
      errorText = auth->ErrorText;
      // The backup set is requested only after a successful log-in, and its status and error text
      // replace those of the log-in.
      if (IsStatus(status, "Ok")) {
        auto set = serverObject.GetBackupSet(TVLServer::HardwareInfo(), trial.GetStr("PCName"),
                                             true, trial.GetStr("PCUserName"));
        TVLServer::WaitFor(*set);
        status = set->Status;
        errorText = set->ErrorText;
      }
      loggedIn = serverObject.IsLoggedIn() && IsStatus(status, "Ok");
    }
    trial.ForgetProtectedValues();
  }
  if (!loggedIn) {
    // The service's error text is preferred over the bare status.
    std::string why = OneLine(errorText.empty() ? status : errorText);
    return Fail(why.empty() ? "the service did not answer" : why);
  }

  // What the wizard writes when it finishes.
  bool fresh = real.GetStr("UserName") != request.email || real.GetStr("RootPath") != root ||
               (!server.empty() && real.UrlSetting("URLGLOBAL") != server);
  bool ok = true;
  // "&& ok" comes second, so every write is still tried after an earlier one failed.
  if (!server.empty()) ok = real.SetValue("URLGLOBAL", server) && ok;
  if (!caFile.empty()) ok = real.SetValue("CAFile", caFile) && ok;
  ok = real.SetStr("UserName", request.email) && ok;
  ok = real.SetProtected("UserPass", request.password) && ok;
  ok = real.SetStr("RootPath", root) && ok;
  ok = real.SetInt("SyncFoldersApply", 1) && ok;
  ok = real.SetInt("SyncAllFolders", 1) && ok;
  ok = real.SetStr("SyncFolders", "") && ok;
  ok = real.SetStr("NotSyncFolders", "") && ok;
  // Set only when no install date is stored yet.
  if (real.GetDate("INSTALL_DT") == 0) ok = real.SetDate("INSTALL_DT", NowUtc()) && ok;
  if (!ok) return Fail("the settings could not be written to " + real.StoreFile());
  // Another account, server or folder starts from an empty state, as after the wizard.
  // Its write-ahead log goes too: left beside a new database it would be replayed into it.
  if (fresh)
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      ForceDeleteFile(real.StateDatabaseFile() + suffix);
  // The result is not checked; the log-in has already succeeded.
  ForceFolder(root, false, true);
  Log(lcSync, 2, "Logged in from the command line; storage folder " + root);
  TLoginOutcome o;
  o.ok = true;
  o.storageFolder = root;
  return o;
}

namespace {
// gTerminal holds the settings from before the prompt. gEchoOff tells the signal handler whether
// they need restoring.
termios gTerminal{};
volatile std::sig_atomic_t gEchoOff = 0;
// Restores the terminal, then puts back the default action and raises the signal again, so the
// process still ends as that signal would end it.
void RestoreTerminalAndExit(int sig) {
  if (gEchoOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &gTerminal);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}
}  // namespace

bool ReadPassword(const std::string& prompt, std::string& password) {
  password.clear();
  // Without a terminal a single line is read as it comes, with a trailing CR dropped; an empty
  // line counts as failure.
  if (!::isatty(STDIN_FILENO)) {
    if (!std::getline(std::cin, password)) return false;
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return !password.empty();
  }
  std::cerr << prompt << std::flush;
  if (::tcgetattr(STDIN_FILENO, &gTerminal) != 0) return false;
  termios quiet = gTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHO is off but ECHONL is on, so Enter still moves the cursor to the next line.
  quiet.c_lflag |= ECHONL;
  // Ctrl-C at the prompt must not leave the terminal without echo.
  auto oldInt = std::signal(SIGINT, RestoreTerminalAndExit);
  auto oldTerm = std::signal(SIGTERM, RestoreTerminalAndExit);
  // Set before echo goes off, so a signal at any later point restores the terminal.
  gEchoOff = 1;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  bool read = static_cast<bool>(std::getline(std::cin, password));
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gTerminal);
  gEchoOff = 0;
  std::signal(SIGINT, oldInt);
  std::signal(SIGTERM, oldTerm);
  return read && !password.empty();
}

}  // namespace varnel
