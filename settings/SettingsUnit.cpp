/*
 * Gathers the program's settings: folder and file paths, a default table, key=value pairs from the
 * embedded CONFIG text, and a name/value store loaded into memory at construction. Reads go
 * through GetValue, which consults the in-memory map, then the CONFIG pairs, then a default.
 * Writes go through SetValue, which takes the store's lock, writes the store and only then updates
 * the map. Typed getters and setters encode integers and dates as decimal text, and protected
 * values pass through TSecretStore. ExpandMacros fills URL templates once a token source is
 * registered.
 */
#include "settings/SettingsUnit.h"

#include <openssl/rand.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "core/LogUnit.h"
#include "core/Resources.h"
#include "core/ThreadUnit.h"
#include "core/TranslatorExU.h"
#include "platform/Autostart.h"
#include "platform/Clock.h"
#include "platform/FileUtil.h"
#include "platform/Hash.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Unicode.h"
#include "settings/SecretStoreU.h"
#include "store/SQLiteDBUnit.h"

#ifndef VARNEL_FILE_VERSION
// Version reported by FileVersion and ProgramFileVersion when the build defines none.
#define VARNEL_FILE_VERSION "0.0.0.0"
#endif

namespace varnel {


namespace {

// Used only when the build configuration lacks the keys; kept equal to resources/config.txt.
constexpr const char* kHomePage = "http://127.0.0.1:8080";
constexpr const char* kHomeSecure = "https://127.0.0.1:8443";
constexpr const char* kApiBase = "https://127.0.0.1:8443/";
constexpr const char* kPortal = "https://127.0.0.1:8443/portal/";
constexpr const char* kConfigHost = "https://127.0.0.1:8443/cfg/";
constexpr const char* kSupportPhone = "+1 555 0100";



// Keeps the host name up to its first dot and at most 15 characters, for example
// "abcdefghijklmnopq.local" gives "abcdefghijklmno"; empty on failure. Passing size - 1 keeps the
// last byte zero so a truncated name stays terminated.
std::string ComputerName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  std::string name(host);
  auto dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  return name.substr(0, 15);
}

// Uses the password database entry of the real user, then USER, then empty. If the entry does not
// fit the buffer, getpwuid_r fails and USER is used.
std::string UserLoginName() {
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name)
    return res->pw_name;
  const char* user = std::getenv("USER");
  return user ? user : "";
}

// Splits on newlines, strips a trailing '\r' and drops empty lines, so "a\r\n\r\nb" gives {"a",
// "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace

std::string DefaultHomePage() { return kHomePage; }
std::string DefaultHomeSecure() { return kHomeSecure; }
std::string DefaultApiBase() { return kApiBase; }

const char* ProgramFileVersion() { return VARNEL_FILE_VERSION; }

std::string FileVersion(const std::string& path) {
  // Only an exact match with the running executable's path has a known version.
  return path == GetExecutablePath() ? std::string(VARNEL_FILE_VERSION) : std::string();
}

void TSettings::SetTokenSource(std::function<std::string()> source) {
  // ExpandMacros copies the source under the same lock.
  std::lock_guard guard(lock_);
  tokenSource_ = std::move(source);
}

TSettings::TSettings(const std::string& appDataFolder) {
  programFolder_ = GetProgramFolder();
  updateFolder_ = programFolder_ + "Update/";
  executable_ = GetExecutablePath();
  dataFolder_ = IncludeTrailingSlash(appDataFolder) + "Varnel Storage/";
  // A new folder is made through ForceFolder, while an existing one is narrowed.
  if (!FolderExists(dataFolder_)) ForceFolder(dataFolder_, true, true);
  else MakeFolderPrivate(dataFolder_);
  stateDatabase_ = dataFolder_ + "storage.db";
  // The store path also serves as the secret store's id, so keyring items of different data
  // folders stay apart.
  storeFile_ = dataFolder_ + "config" + ".dat";
  version_ = FileVersion(executable_);

  // Defaults of the settings tables that are not plain empty or zero.
  defaults_ = {
      {"PROXYPORT", "3128"},      {"RUNATSTART", "1"},       {"SHOWTRAY", "1"},
      {"ALLOWUPDATES", "1"},      {"SHOWNOTIFICATIONS", "1"}, {"UPLIMITVALUE", "50"},
      {"DOWNLIMITVALUE", "100"},  {"SYNCALLFOLDERS", "1"},   {"SAVEPROXYPASS", "1"},
      {"PRICELOW", "$4.95"},      {"PRICEBIG", "$9.95"},     {"LIMITLOW", "30GB"},
      {"LIMITBIG", "100GB"},
      // Percent of the synced files one pass may delete before it asks (0: never asks).
      {"MASSDELETETHRESHOLD", "50"},
      {"URLPICKPLAN", "%HOMESEC%/user/pick-a-plan.aspx?cu=%TOKEN%&lng=%LNG%"},
      {"URLTERMS", "%HOMEPAGE%/legal/termsofuse.aspx?lng=%LNG%"},
      {"URLPRIVACY", "%HOMEPAGE%/legal/privacy.aspx?lng=%LNG%"},
      {"URLFORGOTPASS", "%HOMESEC%/User/ForgotPassword.aspx?lng=%LNG%"},
      {"URLGOTOACCOUNT", "%HOMESEC%/user/myaccount.aspx?cu=%TOKEN%&lng=%LNG%"},
      {"URLHELP", "%HOMEPAGE%/support.aspx?lng=%LNG%"},
      {"URLPROXYCHECK", "%HOMEPAGE%/favicon.ico"},
      {"URLSUBMITTICKET", "%HOMESEC%/user/support.aspx?cu=%TOKEN%&lng=%LNG%"},
      {"URLFAQ", "%HOMEPAGE%/faqs.aspx?lng=%LNG%"},
      {"URLHOWTO",
       "%HOMEPAGE%/faqs.aspx?lng=%LNG%&faqid=3931&faqmod=QXR_FAQ_VarnelStorageApplication"},
      {"URLUPGRADE", "%HOMESEC%/user/signup2.aspx?cu=%TOKEN%&lng=%LNG%"},
      {"URLFOLDERBROWSE", "%HOMESEC%/user/files.aspx?cu=%TOKEN%&lng=%LNG%&FolderID=%FOLDERID%"},
      {"URLVARNELSTORAGE", std::string(kHomePage) + "/"},
      {"URLVARNEL", kPortal},
      {"SUPPORTPHONENUMBER", kSupportPhone},
  };

  // Any exception from here on is logged and leaves the object with whatever was set up so far.
  try {
    if (auto res = FindResource("CONFIG")) {
      for (const auto& line : Lines(std::string(*res))) {
        auto eq = line.find('=');
        // Lines without '=' are ignored. The split is at the first '=', so values may hold '='.
        // Duplicates are kept and GetValue uses the first.
        if (eq != std::string::npos) config_.emplace_back(line.substr(0, eq), line.substr(eq + 1));
      }
    }
    defaults_["PCNAME"] = ComputerName();
    defaults_["PCUSERNAME"] = UserLoginName();

    secrets_ = std::make_unique<TSecretStore>(dataFolder_ + "secret.key", storeFile_);
    store_ = std::make_unique<TVLSimpleDatabaseSQLite>(storeFile_, "config");
    if (store_->IsOpen()) {
      // The store's lock is taken before lock_, the same order SetValue uses, so the two locks
      // cannot be taken in opposite orders.
      store_->Lock();
      {
        std::lock_guard guard(lock_);
        // If the store is not open, values_ stays null; reads then fall back to CONFIG and
        // defaults, and SetValue fails.
        store_->LoadValues(values_);
      }
      store_->Unlock();
    }
    // Needs the loaded values to find sealed ones, so it runs after the load.
    RepairSecretKey();
    // Read once here, so later SetValue calls do not change what UrlSetting returns.
    urls_["URLINSTSVC"] = GetValue("URLINSTSVC", "%HOMEPAGE%/api/client.asmx/GetXML?action=%ACTION%&cr=%CU%");
    urls_["URLDAILYHIT"] = GetValue("URLDAILYHIT", "%HOMEPAGE%/api/client.asmx/SendLog?cr=%CU%");
    urls_["URLHOMEPAGE"] = GetValue("URLHOMEPAGE", kHomePage);
    urls_["URLHOMESEC"] = GetValue("URLHOMESEC", kHomeSecure);
    urls_["URLGLOBAL"] = GetValue("URLGLOBAL", kApiBase);
    urls_["URL_LOG_HITS_APP"] = GetValue(
        "URL_LOG_HITS_APP",
        std::string(kConfigHost) +
            "cr_confirm.asmx/GetXMLLog?TbId=%CFGID%&TUID=%UID%&Action_type=%ACTION%"
            "&Result_Code=%RESULTCODE%&String_Code=%STRINGCODE%");
    AddMacro("PHONE=" + GetStr("SupportPhoneNumber"));
    ApplyThreadThrottle();
  } catch (const std::exception& e) {
    LogException(lcUnknown, e);
  }
}

TSettings::~TSettings() = default;

bool TSettings::StoreOpen() const { return store_ && store_->IsOpen(); }

std::string TSettings::DefaultOf(const std::string& name) const {
  auto it = defaults_.find(AsciiUpper(name));
  return it == defaults_.end() ? std::string() : it->second;
}

// Stored names are matched after UTF-8 upper-casing and CONFIG names by ASCII case-insensitive
// comparison. Any exception yields the caller's default.
std::string TSettings::GetValue(const std::string& name, const std::string& defaultValue) const {
  try {
    {
      std::lock_guard guard(lock_);
      if (values_) {
        auto it = values_->find(UpperCaseUtf8(name));
        if (it != values_->end()) return it->second;
      }
    }
    for (const auto& [key, value] : config_)
      if (SameTextAscii(key, name)) return value;
  } catch (...) {
  }
  return defaultValue;
}

// The map is updated only after a successful store write, so it mirrors the store. The throttle is
// reapplied after the lock is released.
bool TSettings::SetValue(const std::string& name, const std::string& value) {
  if (!StoreOpen() || !values_) return false;
  if (!LockStore()) return false;
  bool ok = store_->SetValue(name, value);
  if (ok) {
    std::lock_guard guard(lock_);
    (*values_)[UpperCaseUtf8(name)] = value;
  }
  UnlockStore();
  if (ok && SameTextAscii(name, "BackgroundThrottle")) ApplyThreadThrottle();
  return ok;
}

// A cheap check runs without the lock, then a second check under it, because another process may
// have repaired the key in between. TUnlock releases the store on every return.
void TSettings::RepairSecretKey() {
  if (!secrets_ || secrets_->CheckKey() != TSecretStore::TKeyState::Unusable) return;
  // Under the store's lock, so that another process starting now does not replace the key
  // this one just made.
  if (!LockStore()) return;
  struct TUnlock {
    TSettings* self;
    ~TUnlock() { self->UnlockStore(); }
  } unlock{this};
  if (secrets_->CheckKey() != TSecretStore::TKeyState::Unusable) return;
  std::vector<std::string> sealed;
  {
    // Only names are collected under lock_, because SetValue takes lock_ itself.
    std::lock_guard guard(lock_);
    if (values_)
      for (const auto& [name, value] : *values_)
        if (TSecretStore::IsSealed(value)) sealed.push_back(name);
  }
  // Sealed values are cleared before the key is replaced, since none could open under the new key.
  // Secret Service markers are kept.
  for (const auto& name : sealed) SetValue(name, "");
  bool replaced = secrets_->ReplaceKey();
  Log(lcUnknown, 3, std::string("The secret key file was unusable") + (replaced ? " and was replaced" : " and could not be replaced") +
                        (sealed.empty() ? "" : "; " + std::to_string(sealed.size()) + " stored password(s) were dropped and will be asked for again"));
}

void TSettings::ApplyThreadThrottle() const {
  // Any stored value other than "0" turns throttling on, as does an unset one.
  TVLThread::SetThrottled(GetValue("BackgroundThrottle", "1") != "0");
}

bool TSettings::LockStore() { return StoreOpen() && store_->Lock(); }

void TSettings::UnlockStore() {
  if (StoreOpen()) store_->Unlock();
}

std::string TSettings::GetStr(const std::string& name) const {
  return GetValue(name, DefaultOf(name));
}

bool TSettings::SetStr(const std::string& name, const std::string& value) {
  return SetValue(name, value);
}

// A default that is not a whole number, such as "$4.95", counts as 0. A stored value that fails to
// parse falls back to the default: for PROXYPORT, unset or "abc" both give 3128.
int64_t TSettings::GetInt(const std::string& name) const {
  std::string def = DefaultOf(name);
  int64_t d = 0;
  if (!ParseWholeInt(def, d)) d = 0;
  int64_t v = 0;
  return ParseWholeInt(GetValue(name, std::to_string(d)), v) ? v : d;
}

bool TSettings::SetInt(const std::string& name, int64_t value) {
  return SetValue(name, std::to_string(value));
}

// Dates are kept as the decimal of their raw 64-bit pattern, so they round-trip exactly.
// LASTUPDATE_DT falls back to INSTALL_DT; an unparsable stored text gives 0, not the default.
TDateTime TSettings::GetDate(const std::string& name) const {
  TDateTime def = 0;
  if (SameTextAscii(name, "LASTUPDATE_DT")) def = GetDate("INSTALL_DT");
  int64_t defBits = 0;
  std::memcpy(&defBits, &def, sizeof def);
  int64_t bits = 0;
  if (!ParseWholeInt(GetValue(name, std::to_string(defBits)), bits)) bits = 0;
  TDateTime value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

bool TSettings::SetDate(const std::string& name, TDateTime value) {
  int64_t bits = 0;
  std::memcpy(&bits, &value, sizeof value);
  return SetValue(name, std::to_string(bits));
}

// Unset, no secret store and a failed Reveal all return empty alike.
std::string TSettings::GetProtected(const std::string& name) const {
  std::string stored = GetValue(name, "");
  std::string value;
  if (stored.empty() || !secrets_ || !secrets_->Reveal(name, stored, value)) return {};
  return value;
}

bool TSettings::SetProtected(const std::string& name, const std::string& value) {
  if (!secrets_) return false;
  std::string sealed = secrets_->Protect(name, value);
  // Nothing is written when protecting fails, so no plain value reaches the store.
  if (sealed.empty()) return false;
  return SetValue(name, sealed);
}

// Clears the keyring first, then each non-empty store entry. SetValue is placed before "&& ok" so
// it runs even after an earlier failure.
bool TSettings::ForgetProtectedValues() {
  bool ok = !secrets_ || secrets_->ForgetAll();
  for (const char* name : {"UserPass", "ProxyPass"})
    if (!GetValue(name, "").empty()) ok = SetValue(name, "") && ok;
  {
    std::lock_guard guard(lock_);
    // "\t" marks an empty cache, so the next GetProxyPassword reads the store, which is now
    // cleared.
    proxyPasswordCache_ = "\t";
  }
  return ok;
}

std::string TSettings::GetProxyPassword() const {
  {
    std::lock_guard guard(lock_);
    // The cached value wins, so a password given while saving is off still serves this run.
    if (proxyPasswordCache_ != "\t") return proxyPasswordCache_;
  }
  return GetProtected("ProxyPass");
}

void TSettings::SetProxyPassword(const std::string& value) {
  {
    std::lock_guard guard(lock_);
    proxyPasswordCache_ = value;
  }
  // SaveProxyPass defaults to "1", so the value is stored unless the user turned saving off.
  if (GetInt("SaveProxyPass") == 1) SetProtected("ProxyPass", value);
}

bool TSettings::IsConfigured() const {
  return FileExistsNoDir(storeFile_) && GetDate("INSTALL_DT") != 0 && !GetStr("RootPath").empty();
}

std::string TSettings::GetCacheFolder() const {
  return IncludeTrailingSlash(GetStr("RootPath")) + ".VarnelCache/";
}

std::string TSettings::GetDeletedFolder() const { return GetCacheFolder() + "Deleted/"; }

// "1" unless the store or CONFIG gives another id.
std::string TSettings::GetCfgId() const { return GetValue("CFG_ID", "1"); }

std::string TSettings::GetSubId() const {
  std::string value;
  RegReadString(RegRoot::LocalMachine, "Software\\Varnel Storage", "SubID", value);
  return value;
}

// The first call creates the id: 16 random bytes as 32 uppercase hex digits plus the tick count's
// low 32 bits, hashed to 64 bits and kept as a decimal magnitude. If RAND fails, it returns empty
// and stores nothing.
std::string TSettings::GetUid() {
  std::string uid = GetValue("UID", "");
  if (!uid.empty()) return uid;
  unsigned char guid[16];
  if (RAND_bytes(guid, sizeof guid) != 1) return {};
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", guid[i]);
  std::string text = std::string(hex, 32) + std::to_string(GetTickCount64() & 0xFFFFFFFFu);
  auto h = static_cast<int64_t>(HashStr64(text, false));
  // The absolute value of the most negative number does not fit; it stays as its magnitude.
  uint64_t magnitude = h < 0 ? 0 - static_cast<uint64_t>(h) : static_cast<uint64_t>(h);
  uid = std::to_string(magnitude);
  SetValue("UID", uid);
  return uid;
}

std::map<std::string, bool> TSettings::GetFolderSelection() const {
  std::map<std::string, bool> selection;
  for (const auto& line : Lines(GetStr("SyncFolders"))) selection[UpperCaseUtf8(line)] = true;
  // Exclusions are applied second, so a folder listed in both maps to false.
  for (const auto& line : Lines(GetStr("NotSyncFolders"))) selection[UpperCaseUtf8(line)] = false;
  return selection;
}

THTTPSettings TSettings::GetHttpSettings() const {
  THTTPSettings s;
  // The port goes through GetInt, so a non-numeric value becomes 3128. Credentials are added only
  // when proxy authentication is on.
  if (GetInt("UseProxy") == 1) {
    s.ProxyHost = GetStr("ProxyHost");
    s.ProxyPort = std::to_string(GetInt("ProxyPort"));
    if (GetInt("UseProxyAuth") == 1) {
      s.ProxyUser = GetStr("ProxyUser");
      s.ProxyPassword = GetProxyPassword();
    }
  }
  s.CAFile = GetValue("CAFile", "");
  return s;
}

TLogOptions TSettings::LogOptions() const {
  return ReadLogOptions([this](const std::string& name) { return GetValue(name, ""); },
                        dataFolder_);
}

bool TSettings::LogHitsApp() const { return GetInt("LOG_HITS_APP") == 1; }

std::string TSettings::UrlSetting(const std::string& name) const {
  auto it = urls_.find(AsciiUpper(name));
  return it == urls_.end() ? std::string() : it->second;
}

// The token source is copied under the lock and called outside it. Until one is registered,
// nothing at all is expanded.
std::string TSettings::ExpandMacros(const std::string& text) {
  std::function<std::string()> token;
  {
    std::lock_guard guard(lock_);
    token = tokenSource_;
  }
  if (!token) return text;
  std::string r = text;
  std::string cfg = GetCfgId();
  ReplaceAllNoCase(r, "%CFG%", cfg);
  ReplaceAllNoCase(r, "%CFGID%", cfg);
  ReplaceAllNoCase(r, "%CFG_ID%", cfg);
  ReplaceAllNoCase(r, "%SUBID%", GetSubId());
  // The lower-case search finds %UID% in any case, so an id is created only when a text asks for
  // it.
  if (AsciiLower(r).find("%uid%") != std::string::npos) ReplaceAllNoCase(r, "%UID%", GetUid());
  // Uses the URL values fixed at construction.
  ReplaceAllNoCase(r, "%HOMEPAGE%", UrlSetting("URLHOMEPAGE"));
  ReplaceAllNoCase(r, "%HOMESEC%", UrlSetting("URLHOMESEC"));
  ReplaceAllNoCase(r, "%TOKEN%", token());
  ReplaceAllNoCase(r, "%LNG%", "en");
  return r;
}

bool TSettings::OpenUrl(const std::string& urlTemplate) {
  return ShellOpen(ExpandMacros(urlTemplate));
}

bool TSettings::SetAutostart(bool on) { return SetAutostartEntry(on, executable_); }

bool TSettings::IsAutostart() const { return IsAutostartEntry(executable_); }

}  // namespace varnel
