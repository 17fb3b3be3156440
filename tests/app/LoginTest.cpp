// The program binary against the reference service on loopback: the command-line log-in, then
// the headless instance and the commands that talk to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/ControlUnit.h"
#include "platform/NamedObjects.h"
#include "refservice/RefService.h"
#include "settings/SettingsUnit.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::test;
using namespace std::chrono_literals;

namespace {

// Path of the program binary, supplied at build time through VARNEL_PROGRAM.
const std::string kProgram = VARNEL_PROGRAM;
const std::string kEmail = "user@example.com";
// Long and distinctive, so finding it in a file means the password was stored in clear.
const std::string kPassword = "Pa55-w0rd-which-is-long";

class LoginTest : public ::testing::Test {
 protected:
  TIsolatedHome home;
  std::unique_ptr<ref::TRefService> service;

  // Each test gets its own reference service with data under the isolated home and the single
  // account the log-in cases use.
  void SetUp() override {
    ref::TRefConfig c;
    c.dataFolder = home.root() + "service";
    service = std::make_unique<ref::TRefService>(c);
    ASSERT_TRUE(service->Start());
    service->Store().AddUser(kEmail, kPassword, 1LL << 30);
  }
  void TearDown() override { service->Stop(); }

  struct TRun {
    int code = -1;
    std::string out, err;
  };
  // Runs the program to its end; input (when given) is its standard input.
  TRun Run(const std::vector<std::string>& args, const std::string& input = {}) {
    // The counter is static, so each run in the process gets its own input and output file names.
    static int n = 0;
    std::string base = home.root() + "run" + std::to_string(++n);
    std::string in;
    if (!input.empty()) {
      in = base + ".in";
      WriteFile(in, input);
    }
    TRun r;
    {
      // Scoped so the child object is gone before its output files are read.
      TChild c(kProgram, args, base + ".err", base + ".out", in);
      EXPECT_TRUE(c.WaitExit(30s, r.code)) << "did not end in time";
    }
    if (!in.empty()) std::filesystem::remove(in);  // the password must not linger in the home
    r.out = ReadFile(base + ".out");
    r.err = ReadFile(base + ".err");
    return r;
  }
  // The storage folder is given without a trailing slash; the successful cases expect it stored
  // and printed with one.
  std::vector<std::string> LoginArgs(const std::string& email, bool signUp = false) {
    std::vector<std::string> a{"--login",          email,
                               "--server",         service->BaseUrl(),
                               "--ca-file",        service->CertFile(),
                               "--storage-folder", home.root() + "Storage"};
    if (signUp) a.push_back("--signup");
    return a;
  }
  // Files under folder whose bytes hold text.
  static std::vector<std::string> FilesHolding(const std::string& folder, const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    // A missing folder gives an empty list; the error code keeps the directory walk from throwing.
    if (!std::filesystem::exists(folder, ec)) return found;
    for (auto& e : std::filesystem::recursive_directory_iterator(folder, ec))
      if (e.is_regular_file() && ReadFile(e.path().string()).find(text) != std::string::npos)
        found.push_back(e.path().string());
    return found;
  }
};

struct LoginCase {
  const char* name;
  std::string email, password;
  bool signUp;
  bool succeeds;
  const char* says;  // on standard error when it fails
  friend void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }
};

class LoginOutcomeTest : public LoginTest, public ::testing::WithParamInterface<LoginCase> {};

// The password goes in on standard input with a newline; on success every stored setting is
// checked, on failure nothing of the attempt may remain.
TEST_P(LoginOutcomeTest, StoresTheAccountOnlyWhenTheServiceTookIt) {
  const auto& c = GetParam();
  TRun r = Run(LoginArgs(c.email, c.signUp), c.password + "\n");
  TSettings s(home.dataHome());
  if (c.succeeds) {
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Storage folder: " + home.root() + "Storage/"), std::string::npos)
        << r.out;
    EXPECT_TRUE(s.IsConfigured());
    EXPECT_EQ(s.GetStr("UserName"), c.email);
    // GetProtected gives the password back, while the scan below shows no file holds it in clear.
    EXPECT_EQ(s.GetProtected("UserPass"), c.password);
    EXPECT_EQ(s.UrlSetting("URLGLOBAL"), service->BaseUrl());
    EXPECT_EQ(s.GetStr("CAFile"), service->CertFile());
    EXPECT_EQ(s.GetStr("RootPath"), home.root() + "Storage/");
    EXPECT_EQ(s.GetInt("SyncAllFolders"), 1);
    EXPECT_TRUE(Exists(home.root() + "Storage"));
  } else {
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(s.IsConfigured());
    EXPECT_EQ(s.GetStr("UserName"), "");
    // GetValue reads the raw entry, so an empty result means nothing was stored at all.
    EXPECT_EQ(s.GetValue("UserPass", ""), "");
    EXPECT_NE(s.UrlSetting("URLGLOBAL"), service->BaseUrl()) << "nothing of the attempt is kept";
  }
  // Every folder the program could write to is searched for the clear-text password.
  for (const auto& folder : {home.dataFolder(), home.runtimeDir(), home.configHome(), home.home()})
    EXPECT_EQ(FilesHolding(folder, c.password), std::vector<std::string>{})
        << "no clear-text password";
  // No file starting with "login." may remain in the runtime folder after any outcome.
  for (auto& e : std::filesystem::directory_iterator(home.runtimeDir() + "varnel-storage"))
    EXPECT_EQ(e.path().filename().string().rfind("login.", 0), std::string::npos)
        << "attempt left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginOutcomeTest,
    ::testing::Values(
        LoginCase{"RightPassword", kEmail, kPassword, false, true, ""},
        LoginCase{"WrongPassword", kEmail, "not-the-password", false, false, "Log in failed"},
        LoginCase{"UnknownAccount", "nobody@example.com", kPassword, false, false, "Log in failed"},
        LoginCase{"SignUpNewAccount", "new@example.com", "fresh-secret", true, true, ""},
        LoginCase{"SignUpTakenAddress", kEmail, "another-secret", true, false, "failed"},
        LoginCase{"SignUpShortPassword", "short@example.com", "abcd", true, false, "5 to 50"}),
    [](const auto& info) { return std::string(info.param.name); });

// Logging in again to the same account keeps the state database and its -wal file; a different
// account removes both.
TEST_F(LoginTest, AnotherAccountStartsFromAnEmptyStateTheSameOneKeepsIt) {
  ASSERT_EQ(Run(LoginArgs(kEmail), kPassword + "\n").code, 0);
  const std::string db = TSettings(home.dataHome()).StateDatabaseFile();
  WriteFile(db, "state");
  WriteFile(db + "-wal", "log");
  ASSERT_EQ(Run(LoginArgs(kEmail), kPassword + "\n").code, 0);
  EXPECT_EQ(ReadFile(db), "state") << "the same account and folder keep their state";
  EXPECT_EQ(ReadFile(db + "-wal"), "log");
  ASSERT_EQ(Run(LoginArgs("other@example.com", true), "other-secret\n").code, 0);
  EXPECT_FALSE(Exists(db));
  EXPECT_FALSE(Exists(db + "-wal")) << "an old log must not be replayed into the new database";
}

// The status command is polled until the instance answers idle, since the headless run needs time
// to come up.
TEST_F(LoginTest, HeadlessInstanceAnswersStatusPauseResumeAndStops) {
  ASSERT_EQ(Run(LoginArgs(kEmail), kPassword + "\n").code, 0);
  const std::string out = home.root() + "headless.out";
  TChild headless(kProgram, {"--headless"}, home.root() + "headless.err", out);
  ASSERT_TRUE(headless.started());

  TRun status;
  ASSERT_TRUE(WaitFor(
      [&] {
        status = Run({"--status", "--json"});
        return status.code == 0 && status.out.find("\"state\":\"idle\"") != std::string::npos;
      },
      20s))
      << status.code << " " << status.out << status.err;
  // The only newline is the last character.
  EXPECT_EQ(status.out.find('\n'), status.out.size() - 1) << "one object on one line";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(out).find("Z idle\n") != std::string::npos; }))
      << "the instance's own display says so too";

  TRun text = Run({"--status"});
  EXPECT_EQ(text.code, 0);
  EXPECT_NE(text.out.find("State: idle"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Account: " + kEmail), std::string::npos) << text.out;

  EXPECT_EQ(Run({"--pause"}).out, "State: paused\n");
  EXPECT_NE(Run({"--status", "--json"}).out.find("\"state\":\"paused\""), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(out).find("Z paused\n") != std::string::npos; }))
      << "the instance's own display follows";
  TRun resumed = Run({"--resume"});
  EXPECT_EQ(resumed.out.rfind("State: ", 0), 0u) << resumed.out;
  EXPECT_EQ(resumed.out.find("paused"), std::string::npos) << resumed.out;

  // Log-in is refused while an instance runs on the same data folder.
  TRun again = Run(LoginArgs(kEmail), kPassword + "\n");
  EXPECT_NE(again.code, 0) << "no log-in under a running instance";
  EXPECT_NE(again.err.find("instance runs"), std::string::npos) << again.err;

  // "/STOP" ends the instance with code 0 and removes its socket; a status request afterwards
  // exits with 3 and says "not running".
  EXPECT_EQ(Run({"/STOP"}).code, 0);
  int code = -1;
  ASSERT_TRUE(headless.WaitExit(15s, code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(Exists(ControlSocketPath(home.dataHome())));
  TRun gone = Run({"--status"});
  EXPECT_EQ(gone.code, 3);
  EXPECT_NE(gone.err.find("not running"), std::string::npos);
  // Not a terminal: log-style lines, one per change of the state.
  std::string log = ReadFile(out);
  EXPECT_NE(log.find("Z idle\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << "no redrawn line outside a terminal";
}

TEST_F(LoginTest, AnEngineThatCannotStartEndsTheRunWithAnError) {
  ASSERT_EQ(Run(LoginArgs(kEmail), kPassword + "\n").code, 0);
  // The storage folder swapped for a link to elsewhere: refused, and the caller must see it.
  std::filesystem::remove_all(home.root() + "Storage");
  std::filesystem::create_directories(home.root() + "Elsewhere");
  // The storage folder becomes a link to another folder; the headless run must then exit with code
  // 1 and say it cannot start.
  std::filesystem::create_directory_symlink(home.root() + "Elsewhere", home.root() + "Storage");
  TRun r = Run({"--headless"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("cannot start"), std::string::npos) << r.err;
}

// Two computers on one account: each headless client carries its own new file to the server
// and fetches the other's, and an edit on one side reaches the other.
TEST_F(LoginTest, TwoHeadlessClientsKeepTheirFoldersInStep) {
  const std::string storageA = home.root() + "Storage", storageB = home.root() + "StorageB";
  // Passed through /usr/bin/env, this gives client B its own data folder, so its settings and
  // socket are kept apart from A's.
  const std::string dataB = "XDG_DATA_HOME=" + home.root() + "dataB/";
  ASSERT_EQ(Run(LoginArgs(kEmail), kPassword + "\n").code, 0);
  std::vector<std::string> loginB{dataB, kProgram, "--login", kEmail, "--server", service->BaseUrl(),
                                  "--ca-file", service->CertFile(), "--storage-folder", storageB};
  // Invoked at once; it removes the input file holding the password as soon as the log-in ends.
  TRun b = [&] {
    std::string in = home.root() + "b.in";
    WriteFile(in, kPassword + "\n");
    TRun r;
    TChild c("/usr/bin/env", loginB, home.root() + "b.err", home.root() + "b.out", in);
    EXPECT_TRUE(c.WaitExit(30s, r.code));
    std::filesystem::remove(in);
    r.err = ReadFile(home.root() + "b.err");
    return r;
  }();
  ASSERT_EQ(b.code, 0) << b.err;

  TChild clientA(kProgram, {"--headless"}, home.root() + "a.log", home.root() + "a.out");
  TChild clientB("/usr/bin/env", {dataB, kProgram, "--headless"}, home.root() + "b.log", home.root() + "b.out");
  ASSERT_TRUE(clientA.started() && clientB.started());
  // Each client gets a new file the other lacks, so each direction of the sync is tested.
  WriteFile(storageA + "/from-a.txt", "written on A");
  WriteFile(storageB + "/from-b.txt", "written on B");
  // A change elsewhere is seen at the next listing check (every 20 s).
  EXPECT_TRUE(WaitFor([&] { return ReadFile(storageB + "/from-a.txt") == "written on A"; }, 90s))
      << ReadFile(home.root() + "b.log");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(storageA + "/from-b.txt") == "written on B"; }, 90s))
      << ReadFile(home.root() + "a.log");

  // An edit of the file that came from A, made on B, must travel back to A.
  WriteFile(storageB + "/from-a.txt", "edited on B");
  // A's fetches back off while the service keeps changing (its own upload, then B's): by now
  // the next one may be 80 s away.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(storageA + "/from-a.txt") == "edited on B"; }, 180s));
  TRun status = Run({"--status", "--json"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("\"state\""), std::string::npos) << status.out;

  // Each stop reaches the instance of its own data folder.
  EXPECT_EQ(Run({"/STOP"}).code, 0);
  int code = -1;
  EXPECT_TRUE(clientA.WaitExit(30s, code));
  EXPECT_EQ(code, 0);
  // Stopping A must leave B running, since each data folder has its own socket.
  EXPECT_TRUE(clientB.Running()) << "the other client goes on";
  {
    // Scoped so the stopping child object is gone before B's exit is awaited.
    TChild stopB("/usr/bin/env", {dataB, kProgram, "/STOP"});
    EXPECT_TRUE(stopB.WaitExit(30s, code));
  }
  EXPECT_TRUE(clientB.WaitExit(30s, code));
  EXPECT_EQ(code, 0);
}

TEST_F(LoginTest, ASecondClientTakesTheSealedPasswordOfTheFirst) {
  ASSERT_EQ(Run(LoginArgs(kEmail), kPassword + "\n").code, 0);
  const std::string dataB = home.root() + "dataB/";
  auto loginB = [&](const std::string& email) {
    TRun r;
    // --password-from reads from A's data folder, and standard input is /dev/null, so no password
    // can be typed.
    TChild c("/usr/bin/env",
             {"XDG_DATA_HOME=" + dataB, kProgram, "--login", email, "--password-from", home.dataHome(), "--server",
              service->BaseUrl(), "--ca-file", service->CertFile(), "--storage-folder", home.root() + "StorageB"},
             home.root() + "pf.err", home.root() + "pf.out", "/dev/null");
    EXPECT_TRUE(c.WaitExit(30s, r.code));
    r.err = ReadFile(home.root() + "pf.err");
    return r;
  };
  TRun wrong = loginB("other@example.com");
  EXPECT_NE(wrong.code, 0) << "the first client is set up for another account";
  // A mismatch must not leave a config file in B's data folder.
  EXPECT_FALSE(Exists(dataB + "Varnel Storage/config.dat")) << wrong.err;
  TRun right = loginB(kEmail);
  ASSERT_EQ(right.code, 0) << right.err;
  EXPECT_EQ(TSettings(dataB).GetStr("UserName"), kEmail);
  // B's data folder must hold no clear-text password either.
  EXPECT_TRUE(FilesHolding(dataB, kPassword).empty()) << "sealed there too";
}

}  // namespace
