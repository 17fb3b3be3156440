/*
 * Checks the settings object against a real store in a private home: a value is looked up in the
 * store, then in the build configuration, then in a default, and names match in any case.
 * Protected values are sealed with a key file beside the store, and each test reopens settings
 * with Open to see what a new process would read from the same files. Further tests cover integer
 * and date parsing, proxy credentials, folder selection, macro expansion, file modes, a store that
 * cannot be opened, and a lock held across two processes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <tuple>

#include "settings/SettingsUnit.h"
#include "platform/FileUtil.h"
#include "platform/Unicode.h"
#include "store/SQLiteDBUnit.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::test;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  TIsolatedHome home;
  // Each call makes a new TSettings over the same data home, so a value that survives a second
  // Open was really stored.
  std::unique_ptr<TSettings> Open() { return std::make_unique<TSettings>(home.dataHome()); }
};

}  // namespace

TEST_F(SettingsTest, PrecedenceStoreThenBuildConfigurationThenDefault) {
  auto s = Open();
  EXPECT_EQ(s->DataFolder(), home.dataFolder());
  // The lower-case name still finds "LOGS"; names match in any case.
  EXPECT_EQ(s->GetValue("logs", "x"), "0") << "from the build configuration, any case";
  EXPECT_EQ(s->GetValue("NoSuchSetting", "dflt"), "dflt");
  EXPECT_EQ(s->GetInt("ProxyPort"), 3128);
  EXPECT_EQ(s->GetStr("PriceLow"), "$4.95");
  ASSERT_TRUE(s->SetValue("LOGS", "1"));
  // Once a value is in the store, it wins over the build configuration.
  EXPECT_EQ(s->GetValue("Logs", "x"), "1") << "the store wins over the build configuration";
  ASSERT_TRUE(s->SetStr("rootpath", "/home/u/Varnel Storage/"));
  EXPECT_EQ(s->GetStr("RootPath"), "/home/u/Varnel Storage/");

  auto again = Open();  // a new process sees what was stored
  EXPECT_EQ(again->GetStr("ROOTPATH"), "/home/u/Varnel Storage/");
  EXPECT_EQ(again->GetValue("LOGS", ""), "1");
}

TEST_F(SettingsTest, IntegersAndDates) {
  auto s = Open();
  s->SetValue("UpLimitValue", "abc");
  // Only a whole integer counts: "abc" and "12x" both give the default 50.
  EXPECT_EQ(s->GetInt("UpLimitValue"), 50) << "not a number: the default";
  s->SetValue("UpLimitValue", "12x");
  EXPECT_EQ(s->GetInt("UpLimitValue"), 50);
  s->SetInt("UpLimitValue", -7);
  EXPECT_EQ(s->GetInt("UpLimitValue"), -7);

  // A date that was never written reads as 0.0.
  EXPECT_EQ(s->GetDate("INSTALL_DT"), 0.0) << "never written";
  EXPECT_EQ(s->GetDate("LASTUPDATE_DT"), 0.0);
  const TDateTime when = 46000.123456789;
  ASSERT_TRUE(s->SetDate("INSTALL_DT", when));
  // 46000.123456789 must come back exactly equal, so dates must not be rounded when stored.
  EXPECT_EQ(s->GetDate("INSTALL_DT"), when) << "dates keep every bit";
  // LASTUPDATE_DT was never set, so it falls back to INSTALL_DT.
  EXPECT_EQ(s->GetDate("LASTUPDATE_DT"), when) << "defaults to the install date";
  s->SetValue("LASTDAILYHIT_DT", "garbage");
  EXPECT_EQ(s->GetDate("LASTDAILYHIT_DT"), 0.0);
}

struct HitsCase {
  const char* name;
  const char* value;
  bool on;
};

class LogHitsAppTest : public SettingsTest, public ::testing::WithParamInterface<HitsCase> {};

TEST_P(LogHitsAppTest, ReadsTheValueAsAnInteger) {
  auto s = Open();
  // Unset writes nothing, leaving LogHitsApp to read the missing value.
  if (*GetParam().value) {
    ASSERT_TRUE(s->SetValue("LOG_HITS_APP", GetParam().value));
  }
  // Only the integer 1 means on: "01" counts as 1, while "2", "yes" and "1x" are off.
  EXPECT_EQ(s->LogHitsApp(), GetParam().on);
}

INSTANTIATE_TEST_SUITE_P(
    Values, LogHitsAppTest,
    ::testing::Values(HitsCase{"Unset", "", false}, HitsCase{"One", "1", true},
                      HitsCase{"LeadingZero", "01", true}, HitsCase{"Zero", "0", false},
                      HitsCase{"Two", "2", false}, HitsCase{"NotANumber", "yes", false},
                      HitsCase{"OneAndText", "1x", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, ProtectedValuesNeverStoredDecodably) {
  const std::string password = "Secret-P4ssw0rd!";
  {
    auto s = Open();
    ASSERT_TRUE(s->SetProtected("UserPass", password));
    EXPECT_EQ(s->GetProtected("UserPass"), password);
    // A second instance reads the sealed value back, using a lower-case name.
    EXPECT_EQ(Open()->GetProtected("userpass"), password) << "readable after a restart";
  }
  std::string raw = ReadFile(home.dataFolder() + "config.dat");
  // Neither the raw file nor the stored value may contain the password in plain text.
  EXPECT_EQ(raw.find(password), std::string::npos);
  TVLSimpleDatabaseSQLite store(home.dataFolder() + "config.dat", "config");
  std::string stored;
  ASSERT_TRUE(store.GetValue("UserPass", stored));
  EXPECT_EQ(stored.find(password), std::string::npos);
  // Sealed values begin with the "gcm1:" prefix.
  EXPECT_EQ(stored.rfind("gcm1:", 0), 0u);
  EXPECT_EQ(ModeOf(home.dataFolder() + "secret.key"), 0600u);

  // Without the key file nothing decodes, and a wrong key file does not decode it either.
  ::unlink((home.dataFolder() + "secret.key").c_str());
  EXPECT_EQ(Open()->GetProtected("UserPass"), "");
  // The key is 32 bytes with mode 0600, unlike the spoiled keys in SecretKeyTest, so only its
  // wrong content can stop decoding.
  WriteFile(home.dataFolder() + "secret.key", std::string(32, 'k'));
  ::chmod((home.dataFolder() + "secret.key").c_str(), 0600);
  EXPECT_EQ(Open()->GetProtected("UserPass"), "");
  // A value moved to another name does not decode (it is bound to its name).
  auto s = Open();
  ASSERT_TRUE(s->SetProtected("UserPass", password));
  std::string sealed;
  store.GetValue("UserPass", sealed);
  // The sealed text is copied as it is under another name; it must not decode there.
  s->SetValue("ProxyPass", sealed);
  EXPECT_EQ(s->GetProtected("ProxyPass"), "");
}

TEST_F(SettingsTest, ForgettingProtectedValuesLeavesNoneBehind) {
  auto s = Open();
  // SaveProxyPass is 1, so the proxy password is stored and not only held in memory.
  ASSERT_TRUE(s->SetInt("SaveProxyPass", 1));
  ASSERT_TRUE(s->SetProtected("UserPass", "account secret"));
  s->SetProxyPassword("proxy secret");
  EXPECT_TRUE(s->ForgetProtectedValues());
  EXPECT_EQ(s->GetProtected("UserPass"), "");
  EXPECT_EQ(s->GetProxyPassword(), "");
  // The store gives an empty value rather than the fallback "x".
  EXPECT_EQ(Open()->GetValue("UserPass", "x"), "") << "nothing sealed is left in the store";
}

TEST_F(SettingsTest, AnOpenDataFolderIsNarrowed) {
  ::mkdir(home.dataHome().c_str(), 0700);
  // chmod follows because the umask can narrow mkdir's mode; the folder must really be 0755 before
  // Open.
  ASSERT_EQ(::mkdir(home.dataFolder().c_str(), 0755), 0);
  ::chmod(home.dataFolder().c_str(), 0755);
  Open();
  EXPECT_EQ(ModeOf(home.dataFolder()), 0700u);
}

struct KeyCase {
  const char* name;
  std::function<void(const std::string& keyFile)> spoil;
  // Lets gtest print a case by its name rather than by its bytes.
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

class SecretKeyTest : public SettingsTest, public ::testing::WithParamInterface<std::tuple<KeyCase, bool>> {};

// sealed: a password was stored under the key before it was spoiled.
TEST_P(SecretKeyTest, AnUnusableKeyIsReplacedAndPasswordsAreAskedForAgain) {
  const auto& [kind, sealed] = GetParam();
  const std::string key = home.dataFolder() + "secret.key";
  // Both branches open settings once, so a key file exists before it is unlinked and spoiled.
  if (sealed) ASSERT_TRUE(Open()->SetProtected("UserPass", "old password"));
  else Open();
  ::unlink(key.c_str());
  kind.spoil(key);
  auto s = Open();
  EXPECT_EQ(s->GetProtected("UserPass"), "") << "asked for again";
  EXPECT_EQ(s->GetStr("UserPass"), "") << "a value sealed under the lost key is dropped";
  ASSERT_TRUE(s->SetProtected("UserPass", "new password")) << "not failing for good";
  EXPECT_EQ(Open()->GetProtected("UserPass"), "new password");
  // The key that replaces the spoiled one is a file with mode 0600.
  EXPECT_EQ(ModeOf(key), 0600u);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SecretKeyTest,
    ::testing::Combine(
        ::testing::Values(KeyCase{"Empty", [](const std::string& k) { WriteFile(k, ""); ::chmod(k.c_str(), 0600); }},
                          KeyCase{"Short", [](const std::string& k) { WriteFile(k, "12345"); ::chmod(k.c_str(), 0600); }},
                          KeyCase{"OpenToOthers", [](const std::string& k) { WriteFile(k, std::string(32, 'k')); ::chmod(k.c_str(), 0644); }},
                          KeyCase{"AFolder", [](const std::string& k) { ::mkdir(k.c_str(), 0700); }},
                          KeyCase{"ALink", [](const std::string& k) { ::symlink("/dev/null", k.c_str()); }}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "WithSealedPassword" : "");
    });

TEST_F(SettingsTest, ProxyPasswordKeptForThisRunOnlyWhenNotSaved) {
  {
    auto s = Open();
    s->SetInt("SaveProxyPass", 0);
    s->SetProxyPassword("proxy-secret");
    EXPECT_EQ(s->GetProxyPassword(), "proxy-secret");
  }
  // With SaveProxyPass 0, the password lived only in the first instance.
  EXPECT_EQ(Open()->GetProxyPassword(), "");
  auto s = Open();
  s->SetInt("SaveProxyPass", 1);
  s->SetProxyPassword("kept");
  EXPECT_EQ(Open()->GetProxyPassword(), "kept");

  s->SetInt("UseProxy", 1);
  s->SetStr("ProxyHost", "proxy.local");
  s->SetInt("ProxyPort", 8080);
  THTTPSettings http = s->GetHttpSettings();
  EXPECT_EQ(http.ProxyHost, "proxy.local");
  // The port comes back as text.
  EXPECT_EQ(http.ProxyPort, "8080");
  EXPECT_EQ(http.ProxyUser, "") << "credentials only with UseProxyAuth";
  s->SetInt("UseProxyAuth", 1);
  s->SetStr("ProxyUser", "bob");
  http = s->GetHttpSettings();
  EXPECT_EQ(http.ProxyUser, "bob");
  // The password is the one stored while SaveProxyPass was 1.
  EXPECT_EQ(http.ProxyPassword, "kept");
}

TEST_F(SettingsTest, FolderSelectionAndConfiguredState) {
  auto s = Open();
  // CR LF and plain LF are both accepted as separators.
  s->SetStr("SyncFolders", "Docs\r\nPhotos\\Ärger\r\nShared");
  s->SetStr("NotSyncFolders", "Shared\nTmp");
  auto sel = s->GetFolderSelection();
  EXPECT_TRUE(sel.at("DOCS"));
  // Keys are upper-cased with UpperCaseUtf8, so non-ASCII letters are upper-cased too.
  EXPECT_TRUE(sel.at(UpperCaseUtf8("Photos\\Ärger")));
  // A name in both lists ends up excluded.
  EXPECT_FALSE(sel.at("SHARED")) << "listed in both: excluded";
  EXPECT_FALSE(sel.at("TMP"));

  EXPECT_FALSE(s->IsConfigured());
  s->SetStr("RootPath", "/x/");
  EXPECT_FALSE(s->IsConfigured()) << "no install date yet";
  s->SetDate("INSTALL_DT", 45000);
  // Configured needs both a RootPath and an install date.
  EXPECT_TRUE(s->IsConfigured());
  EXPECT_EQ(s->GetCacheFolder(), "/x/.VarnelCache/");
  EXPECT_EQ(s->GetDeletedFolder(), "/x/.VarnelCache/Deleted/");
}

TEST_F(SettingsTest, UidMacrosAndPrivateFiles) {
  auto s = Open();
  std::string uid = s->GetUid();
  ASSERT_FALSE(uid.empty());
  // The uid is decimal digits only and stays the same across opens.
  EXPECT_EQ(uid.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(Open()->GetUid(), uid);

  const std::string tmpl = "%HOMESEC%/user/myaccount.aspx?cu=%TOKEN%&lng=%LNG%";
  EXPECT_EQ(s->ExpandMacros(tmpl), tmpl) << "no server object yet";
  s->SetTokenSource([] { return std::string("TKN"); });
  // Macro names match in any case. The two adjacent macros together give "11", and the unknown
  // %FOLDERID% is left as it is.
  EXPECT_EQ(s->ExpandMacros("%homesec%/a?cu=%Token%&l=%LNG%&c=%CFG%%CFG_ID%&id=%FOLDERID%"),
            "https://127.0.0.1:8443/a?cu=TKN&l=en&c=11&id=%FOLDERID%");
  s->SetTokenSource(nullptr);

  EXPECT_EQ(ModeOf(home.dataFolder()), 0700u);
  EXPECT_EQ(ModeOf(home.dataFolder() + "config.dat"), 0600u);
}

TEST_F(SettingsTest, UnopenableStoreFallsBackToDefaults) {
  ForceFolder(home.dataFolder(), true, true);
  // 4096 'x' bytes do not start with the SQLite header, so the store cannot open this file.
  WriteFile(home.dataFolder() + "config.dat", std::string(4096, 'x'));
  auto s = Open();
  EXPECT_FALSE(s->SetValue("RootPath", "/y/"));
  EXPECT_EQ(s->GetStr("RootPath"), "");
  // Reads still fall back to the build configuration or defaults.
  EXPECT_EQ(s->GetValue("CFG_ID", ""), "1");
  EXPECT_EQ(ReadFile(home.dataFolder() + "config.dat"), std::string(4096, 'x'))
      << "a foreign file is never overwritten";
}

TEST_F(SettingsTest, TwoProcessesSerialiseTheirStoreLock) {
  auto s = Open();
  const std::string ready = home.root() + "child-locked", go = home.root() + "parent-waits";
  const std::string journal = home.root() + "journal";
  pid_t pid = ::fork();
  // The child takes the lock, signals "ready", waits for "go", then holds the lock 150 ms more
  // before writing to the journal and unlocking. The delay gives the parent time to block on the
  // lock, so without the lock the journal order would come out wrong.
  if (pid == 0) {
    TSettings child(home.dataHome());
    child.LockStore();
    WriteFile(ready, "1");
    WaitFor([&] { return Exists(go); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    WriteFile(journal, ReadFile(journal) + "child-unlocks\n");
    child.UnlockStore();
    ::_exit(0);
  }
  ASSERT_TRUE(WaitFor([&] { return Exists(ready); }));
  WriteFile(go, "1");
  // SetValue must wait for the child's unlock, so "child-unlocks" is always written before
  // "parent-wrote".
  ASSERT_TRUE(s->SetValue("SyncFolders", "after"));  // takes the same lock
  WriteFile(journal, ReadFile(journal) + "parent-wrote\n");
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(ReadFile(journal), "child-unlocks\nparent-wrote\n");
}
