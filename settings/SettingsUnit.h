#pragma once
// TSettings: the settings object of one client (the program has one). It knows the
// program's folders, reads the build configuration text embedded in the program, keeps the
// user's settings in config.dat (a name/value store) and owns the autostart entry.
//
// Precedence of a value: the settings store, then the build configuration ("CONFIG"), then
// the caller's default. Names are case-insensitive. Shared by all threads: Values is read and
// written under a lock, and writes take the store's file mutex first, so writers of all
// threads and processes on the same config.dat are serialised. Reads never touch the store.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/DateTimeU.h"
#include "core/HTTPSettingsU.h"
#include "core/LogUnit.h"

namespace varnel {

class TVLSimpleDatabaseSQLite;
class TSecretStore;

class TSettings {
 public:
  // Never throws; a store that cannot be opened leaves the object usable with defaults
  // (every write then fails). An existing data folder that others could reach is narrowed to
  // 0700.
  explicit TSettings(const std::string& appDataFolder);
  ~TSettings();
  TSettings(const TSettings&) = delete;
  TSettings& operator=(const TSettings&) = delete;

  // Folders and files; folders end in "/".
  const std::string& ProgramFolder() const { return programFolder_; }
  const std::string& UpdateFolder() const { return updateFolder_; }
  const std::string& Executable() const { return executable_; }
  const std::string& DataFolder() const { return dataFolder_; }
  const std::string& StateDatabaseFile() const { return stateDatabase_; }
  const std::string& StoreFile() const { return storeFile_; }
  const std::string& ProgramVersion() const { return version_; }
  bool StoreOpen() const;

  std::string GetValue(const std::string& name, const std::string& defaultValue) const;
  bool SetValue(const std::string& name, const std::string& value);
  bool LockStore();
  void UnlockStore();

  // Typed forms with the defaults of the settings tables.
  std::string GetStr(const std::string& name) const;
  bool SetStr(const std::string& name, const std::string& value);
  int64_t GetInt(const std::string& name) const;
  bool SetInt(const std::string& name, int64_t value);
  TDateTime GetDate(const std::string& name) const;
  bool SetDate(const std::string& name, TDateTime value);
  std::string GetProtected(const std::string& name) const;
  bool SetProtected(const std::string& name, const std::string& value);
  std::string GetProxyPassword() const;
  // Uninstall: removes the protected values from wherever they are kept (the desktop keyring
  // included) and from the store.
  bool ForgetProtectedValues();
  void SetProxyPassword(const std::string& value);

  bool IsConfigured() const;
  // The storage folder's ".VarnelCache/" and its "Deleted/" (computed on each call).
  std::string GetCacheFolder() const;
  std::string GetDeletedFolder() const;
  std::string GetCfgId() const;
  std::string GetSubId() const;
  std::string GetUid();
  // Adds "SUBID" to a parameter set when the installer left one.
  template <typename TParams>
  void AddSubIdParam(TParams& params) const {
    std::string sub = GetSubId();
    if (!sub.empty()) params.SetValue("SUBID", sub);
  }
  // Upper-cased folder path -> synced (true) or excluded (false).
  std::map<std::string, bool> GetFolderSelection() const;
  THTTPSettings GetHttpSettings() const;
  // The log switches and thresholds of these settings, files in the data folder.
  TLogOptions LogOptions() const;
  bool LogHitsApp() const;
  // Expanding "%TOKEN%" needs the server object; until it registers its token source here,
  // ExpandMacros returns texts unchanged.
  void SetTokenSource(std::function<std::string()> source);
  std::string ExpandMacros(const std::string& text);
  bool OpenUrl(const std::string& urlTemplate);
  bool SetAutostart(bool on);
  bool IsAutostart() const;

  // URL settings read once at creation.
  std::string UrlSetting(const std::string& name) const;

  // Run-time flags, written by one side and read by others.
  std::atomic<bool> AccountRestricted{false};
  std::atomic<bool> Hidden{true};

 private:
  std::string DefaultOf(const std::string& name) const;
  // The worker threads' gentle mode follows the setting BackgroundThrottle (default on).
  void ApplyThreadThrottle() const;
  // An unusable key file is replaced; values sealed under it are dropped, so that the program
  // asks for the password again instead of failing every log-in for good.
  void RepairSecretKey();

  std::string programFolder_, updateFolder_, executable_, dataFolder_;
  std::string stateDatabase_, storeFile_, version_;
  std::vector<std::pair<std::string, std::string>> config_;  // immutable after creation
  std::map<std::string, std::string> defaults_;              // upper-cased name -> default
  std::map<std::string, std::string> urls_;                  // immutable after creation
  std::unique_ptr<TVLSimpleDatabaseSQLite> store_;
  std::unique_ptr<TSecretStore> secrets_;

  mutable std::mutex lock_;
  // Guarded by lock_.
  std::unique_ptr<std::map<std::string, std::string>> values_;
  std::string proxyPasswordCache_ = "\t";
  std::function<std::string()> tokenSource_;
};

// FileVersion of a file: the compiled version for the running executable, else empty.
std::string FileVersion(const std::string& path);
// The compiled program version ("major.minor.patch.build").
const char* ProgramFileVersion();


// The service addresses of the build (the reference service on loopback for now).
std::string DefaultHomePage();     // HTTP, no trailing slash
std::string DefaultHomeSecure();   // HTTPS, no trailing slash
std::string DefaultApiBase();      // HTTPS, trailing slash

}  // namespace varnel
