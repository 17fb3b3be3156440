/*
 * Tests how the program starts and ends. ParseCommandLine is checked against tables of switches,
 * and the built program is then run as child processes to see which switches end it at once with
 * an exit code. Further cases cover a second instance, /WAIT, /STOP, /INSTALL, /UNINSTALL, an
 * unusable runtime folder, and the swap of ".new" program copies. Each ProgramTest has its own
 * TIsolatedHome, and it finds a running instance through the named mutex derived from that home's
 * data folder. Settings a child must see are written through TSettings before the child is
 * started.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/StartUnit.h"
#include "settings/SettingsUnit.h"
#include "platform/Autostart.h"
#include "platform/FileUtil.h"
#include "platform/NamedObjects.h"
#include "platform/Paths.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::test;
using namespace std::chrono_literals;

namespace {

// Path of the built program binary, taken from the build-time macro VARNEL_PROGRAM.
const std::string kProgram = VARNEL_PROGRAM;

// One parse row: the arguments for ParseCommandLine and the expected mode and wizard, startup and
// wait flags.
struct ModeCase {
  const char* name;
  std::vector<std::string> args;
  TProgramMode mode;
  bool wizard, startup, wait;
};

// Parses only, in this process; no program is started.
class CommandLineTest : public ::testing::TestWithParam<ModeCase> {};

// The program under test in a private environment; logs its debug channel to a file.
class ProgramTest : public ::testing::Test {
 protected:
  TIsolatedHome home;
  // The mutex name comes from this home's data home, so only an instance of this home counts.
  std::string instanceMutex() const { return InstanceMutexName(home.dataHome()); }
  // The second-instance test needs this debug output to find "running" and "show the window" in
  // the child's standard error file.
  void EnableDebugLog() {
    TSettings s(home.dataHome());
    s.SetValue("LOGS", "1");
    s.SetValue("LOG_ALL", "1");
  }
  // EXPECT rather than ASSERT, so a failed start still hands back the child and the test goes on
  // to its own checks.
  std::unique_ptr<TChild> Start(const std::vector<std::string>& args, const std::string& err = {}) {
    auto c = std::make_unique<TChild>(kProgram, args, err);
    EXPECT_TRUE(c->started());
    return c;
  }
  // On a timeout the test is marked failed, and -1 comes back unless WaitExit set the code.
  int RunToEnd(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20s) {
    TChild c(kProgram, args);
    int code = -1;
    EXPECT_TRUE(c.WaitExit(limit, code)) << "did not end in time";
    return code;
  }
  // True while any process holds this home's instance mutex.
  bool InstanceRuns() { return IsMutexHeld(instanceMutex()); }
};

}  // namespace

TEST_P(CommandLineTest, Parses) {
  const auto& c = GetParam();
  TCommandLine cmd = ParseCommandLine(c.args);
  EXPECT_EQ(cmd.mode, c.mode);
  EXPECT_EQ(cmd.wizard, c.wizard);
  EXPECT_EQ(cmd.startup, c.startup);
  EXPECT_EQ(cmd.wait, c.wait);
}

// The rows show these rules. Switches match in any case, in "/" or "--" form. A mode switch such
// as /STOP or --pause counts only as the first argument. /WIZARD and /STARTUP count in first place
// but not in third, while wait counts anywhere. An unknown "--" switch anywhere gives Usage, but
// unknown "/" forms and single-dash arguments are ignored. --login without a value gives Usage.
// The last lambda names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Switches, CommandLineTest,
    ::testing::Values(
        ModeCase{"None", {}, TProgramMode::Normal, false, false, false},
        ModeCase{"StopLower", {"/stop"}, TProgramMode::Stop, false, false, false},
        ModeCase{"StopGnu", {"--STOP"}, TProgramMode::Stop, false, false, false},
        ModeCase{"InstallMixed", {"/InStAlL"}, TProgramMode::Install, false, false, false},
        ModeCase{"Uninstall", {"--uninstall"}, TProgramMode::Uninstall, false, false, false},
        ModeCase{"CompleteUpdate", {"/completeupdate"}, TProgramMode::CompleteUpdate, false, false, false},
        ModeCase{"WizardThenWait", {"/WIZARD", "/wait"}, TProgramMode::Normal, true, false, true},
        ModeCase{"StartupLater", {"x", "/STARTUP", "/WIZARD"}, TProgramMode::Normal, false, false, false},
        ModeCase{"StartupFirst", {"/Startup"}, TProgramMode::Normal, false, true, false},
        ModeCase{"WaitThird", {"a", "b", "--wait"}, TProgramMode::Normal, false, false, true},
        ModeCase{"StopNotFirst", {"/WIZARD", "/STOP"}, TProgramMode::Normal, true, false, false},
        ModeCase{"Help", {"--help"}, TProgramMode::Help, false, false, false},
        ModeCase{"UnknownGnuSwitch", {"--bogus"}, TProgramMode::Usage, false, false, false},
        ModeCase{"UnknownGnuSwitchLater", {"/WIZARD", "--wiat"}, TProgramMode::Usage, true, false, false},
        ModeCase{"UnknownWindowsFormIgnored", {"/bogus", "/WAIT"}, TProgramMode::Normal, false, false, true},
        ModeCase{"SingleDashIgnored", {"-x"}, TProgramMode::Normal, false, false, false},
        ModeCase{"LoginValueMayLookLikeASwitch", {"--login", "a@b.c", "--server", "--odd"}, TProgramMode::Login, false, false, false},
        ModeCase{"LoginWithoutAddress", {"--login"}, TProgramMode::Usage, false, false, false},
        ModeCase{"StatusMixedCase", {"--Status", "--JSON"}, TProgramMode::Status, false, false, false},
        ModeCase{"PauseNotFirst", {"/STARTUP", "--pause"}, TProgramMode::Normal, false, true, false},
        ModeCase{"Resume", {"--resume"}, TProgramMode::Resume, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Login options come in any order after --login, and each takes the next argument literally, even
// "--dir" or "--server". --signup sets signUp, and --json after --status sets json.
TEST(CommandLineValues, LoginTakesItsOptionsAnywhere) {
  TCommandLine cmd = ParseCommandLine({"--login", "me@example.com", "--signup", "--ca-file", "c.pem",
                                       "--storage-folder", "--dir", "--server", "https://h/"});
  EXPECT_EQ(cmd.mode, TProgramMode::Login);
  EXPECT_EQ(cmd.loginEmail, "me@example.com");
  EXPECT_EQ(cmd.caFile, "c.pem");
  EXPECT_EQ(cmd.storageFolder, "--dir");
  EXPECT_EQ(cmd.server, "https://h/");
  EXPECT_TRUE(cmd.signUp);
  EXPECT_TRUE(ParseCommandLine({"--status", "--json"}).json);
}

// A switch that must end the program with code and print says on standard error. PrintTo makes
// gtest show only the row name.
struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  const char* says;  // on standard error
  friend void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }
};

class ProgramExitTest : public ProgramTest, public ::testing::WithParamInterface<ExitCase> {};

// An ending within 10 s, with no instance mutex held afterwards, shows the switch was handled
// before any instance started.
TEST_P(ProgramExitTest, EndsAtOnceWithItsCode) {
  const std::string err = home.root() + "run.err";
  TChild c(kProgram, GetParam().args, err);
  int code = -1;
  ASSERT_TRUE(c.WaitExit(10s, code)) << "it must end, not start the program";
  EXPECT_EQ(code, GetParam().code);
  EXPECT_NE(ReadFile(err).find(GetParam().says), std::string::npos) << ReadFile(err);
  EXPECT_FALSE(InstanceRuns());
}

// Usage errors end with kExitUsage, and control switches with no running instance end with
// kExitNotRunning. --account with no account ends with 1, and "not-an-address" is refused as
// having no e-mail address.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramExitTest,
    ::testing::Values(
        ExitCase{"UnknownSwitch", {"--bogus"}, kExitUsage, "Usage: varnel-storage"},
        ExitCase{"UnknownSwitchAfterAMode", {"/WIZARD", "--nope"}, kExitUsage, "--nope"},
        ExitCase{"LoginWithoutAddress", {"--login"}, kExitUsage, "Usage"},
        ExitCase{"LoginWithNoAddress", {"--login", "not-an-address"}, kExitUsage, "no e-mail address"},
        ExitCase{"StatusWithoutInstance", {"--status"}, kExitNotRunning, "not running"},
        ExitCase{"JsonStatusWithoutInstance", {"--status", "--json"}, kExitNotRunning, "not running"},
        ExitCase{"PauseWithoutInstance", {"--pause"}, kExitNotRunning, "not running"},
        ExitCase{"ResumeWithoutInstance", {"--resume"}, kExitNotRunning, "not running"},
        ExitCase{"AccountWithoutOne", {"--account"}, 1, "no account"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, SecondInstanceExitsAndAsksTheFirstToShowItself) {
  EnableDebugLog();
  const std::string log = home.root() + "first.err";
  auto first = Start({"--headless"}, log);
  // The second start must only begin once the first holds the mutex and reports "running", or both
  // could race for the instance.
  ASSERT_TRUE(WaitFor([&] { return InstanceRuns(); }));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("running") != std::string::npos; }));
  // The second --headless start hands over to the first and exits with 0 instead of running.
  EXPECT_EQ(RunToEnd({"--headless"}, 5s), 0);
  // The first instance logs "show the window" when the second one's request reaches it.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(log).find("show the window") != std::string::npos; }))
      << ReadFile(log);
  EXPECT_TRUE(first->Running());

  // /STOP ends the first with code 0 and frees the mutex.
  EXPECT_EQ(RunToEnd({"/STOP"}), 0);
  int code = -1;
  EXPECT_TRUE(first->WaitExit(10s, code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(InstanceRuns());
}

// With nothing to stop, /STOP must come back within 1.5 s instead of waiting for an instance.
TEST_F(ProgramTest, StopWithoutInstanceReturnsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunToEnd({"/STOP"}, 5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(ProgramTest, WaitSwitchTakesOverWhenTheFirstEnds) {
  auto first = Start({"--headless"});
  ASSERT_TRUE(WaitFor([&] { return InstanceRuns(); }));
  // This start gets /WAIT, so it must keep running while the first holds the mutex.
  auto second = Start({"/WIZARD", "/WAIT", "--headless"});
  // The waiting start neither exits nor takes over while the first one runs.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(second->Running());
  first->Kill();  // the kernel releases a dead holder's mutex
  int code = -1;
  // Still running after 1.5 s and holding the mutex (next check) means it took over instead of
  // exiting.
  EXPECT_FALSE(second->WaitExit(1500ms, code)) << "it becomes the running instance";
  EXPECT_TRUE(InstanceRuns());
  // The lowercase --stop form ends the instance that took over.
  EXPECT_EQ(RunToEnd({"--stop"}), 0);
  EXPECT_TRUE(second->WaitExit(10s, code));
}

// /INSTALL writes an autostart entry for the program's canonical path and creates config.dat with
// INSTALL_DT. A storage folder with a cache folder and a user file is then registered as RootPath.
TEST_F(ProgramTest, InstallWritesAutostartAndUninstallRemovesItAndTheData) {
  ASSERT_EQ(RunToEnd({"/INSTALL"}), 0);
  EXPECT_TRUE(IsAutostartEntry(std::filesystem::canonical(kProgram).string()));
  ASSERT_TRUE(Exists(home.dataFolder() + "config.dat"));
  const std::string storage = home.root() + "Storage/";
  {
    TSettings s(home.dataHome());
    EXPECT_NE(s.GetDate("INSTALL_DT"), 0.0);
    s.SetStr("RootPath", storage);
  }
  ForceFolder(storage + ".VarnelCache/Deleted", false, true);
  WriteFile(storage + "mine.txt", "user data");

  // With no prompt answered, /UNINSTALL removes the autostart file, the data folder and the
  // .VarnelCache folder, but keeps the user's files.
  ASSERT_EQ(RunToEnd({"/UNINSTALL"}), 0);
  EXPECT_FALSE(Exists(AutostartFile()));
  EXPECT_FALSE(Exists(home.dataFolder()));
  EXPECT_FALSE(Exists(storage + ".VarnelCache"));
  EXPECT_EQ(ReadFile(storage + "mine.txt"), "user data") << "no storage deleted without a yes";
}

TEST_F(ProgramTest, UninstallWithTheBoxTickedDeletesTheStorageFolderAndNothingElse) {
  const std::string storage = home.root() + "Storage/";
  const std::string outside = home.root() + "outside/";
  ForceFolder(storage + ".VarnelCache/Deleted", false, true);
  ForceFolder(storage + "docs/deep", false, true);
  ForceFolder(outside, false, true);
  WriteFile(storage + "docs/deep/mine.txt", "user data");
  WriteFile(outside + "keep.txt", "not ours");
  // A link from the storage into a folder outside it; deleting the storage must remove the link
  // without following it.
  ASSERT_EQ(::symlink(outside.c_str(), (storage + "docs/link").c_str()), 0);
  {
    TSettings s(home.dataHome());
    s.SetStr("RootPath", storage);
    s.SetProtected("UserPass", "secret");
  }
  int asked = 0;
  // RunProgram runs in this process, so this hook stands in for the uninstall prompt. It confirms
  // and asks for the storage to be deleted.
  SetUninstallPrompt([&](bool& deleteStorage) {
    ++asked;
    deleteStorage = true;
    return true;  // "Confirm"
  });
  int code = RunProgram({"/UNINSTALL"});
  // The hook is reset at once so it does not answer prompts in later tests.
  SetUninstallPrompt(nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(Exists(storage)) << "the one path that deletes the storage folder";
  EXPECT_FALSE(Exists(home.dataFolder()));
  EXPECT_EQ(ReadFile(outside + "keep.txt"), "not ours") << "nothing behind a link";
  // Folders beside the storage under the same root survive.
  EXPECT_TRUE(Exists(home.root() + "home"));
}

struct RuntimeCase {
  const char* name;
  // Spoils the runtime folder (the parent folder of it is given); false when it cannot here.
  std::function<bool(const std::string& parent)> spoil;
  const char* says;  // on standard error and in the log
  friend void PrintTo(const RuntimeCase& c, std::ostream* os) { *os << c.name; }
};

class RuntimeFolderTest : public ProgramTest, public ::testing::WithParamInterface<RuntimeCase> {};

// LOGFILE_FULL is set so that the "Not started" line reaches logall.txt in the data folder.
TEST_P(RuntimeFolderTest, AnUnusableRuntimeFolderStopsTheStartWithAReason) {
  {
    TSettings s(home.dataHome());
    s.SetValue("LOGFILE_FULL", "1");
  }
  std::string parent = home.runtimeDir();
  ::system(("rm -rf '" + parent + "varnel-storage'").c_str());
  // Each spoil works on the "varnel-storage" entry under the runtime parent, which was first
  // removed so no earlier run leaves one behind.
  if (!GetParam().spoil(parent)) GTEST_SKIP() << "needs root to make a folder of another user";
  const std::string err = home.root() + "start.err";
  auto c = Start({"--headless"}, err);
  int code = 0;
  ASSERT_TRUE(c->WaitExit(20s, code)) << "it must end, not run";
  // A start that meets a spoiled runtime folder must end with a non-zero code.
  EXPECT_NE(code, 0);
  EXPECT_NE(ReadFile(err).find(GetParam().says), std::string::npos) << ReadFile(err);
  EXPECT_NE(ReadFile(home.dataFolder() + "logall.txt").find("Not started"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, RuntimeFolderTest,
    ::testing::Values(
        RuntimeCase{"ALink",
                    [](const std::string& p) {
                      // A real folder beside it as the link target, so that only the link itself
                      // is wrong.
                      ForceFolder(p + "elsewhere", true, true);
                      return ::symlink((p + "elsewhere").c_str(), (p + "varnel-storage").c_str()) == 0;
                    },
                    "symbolic link"},
        RuntimeCase{"AFile", [](const std::string& p) { WriteFile(p + "varnel-storage", ""); return true; }, "not a folder"},
        RuntimeCase{"AnotherUsersFolder",
                    [](const std::string& p) {
                      // Only root can give a folder to another owner; returning false skips the
                      // case.
                      if (::getuid() != 0) return false;
                      // Made with mode 0700 and handed to uid and gid 65534, which differ from the
                      // root user running the test.
                      return ::mkdir((p + "varnel-storage").c_str(), 0700) == 0 &&
                             ::chown((p + "varnel-storage").c_str(), 65534, 65534) == 0;
                    },
                    "belongs to another user"},
        RuntimeCase{"CannotBeMade",
                    [](const std::string& p) {
                      ::setenv("XDG_RUNTIME_DIR", (p + "missing/deeper").c_str(), 1);
                      // The setenv above points this test process's XDG_RUNTIME_DIR two levels
                      // down a path that does not exist.
                      return true;
                    },
                    "cannot create"}),
    [](const auto& info) { return std::string(info.param.name); });

// ReplaceProgramFiles must return true only when every name had a ".new" copy. Each file with a
// copy takes the new content, the others keep "old", and no ".new" or ".old" file is left in any
// case.
TEST(CompleteUpdate, ReplacesWhatHasANewCopy) {
  struct Case {
    const char* name;
    std::vector<bool> hasNew;
    bool all;
  };
  for (const Case& c : {Case{"none", {false, false, false}, false},
                        Case{"some", {true, false, true}, false},
                        Case{"all", {true, true, true}, true}}) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    std::vector<std::string> names{"varnel-storage", "libextra.so", "helper"};
    for (size_t i = 0; i < names.size(); ++i) {
      WriteFile(dir / names[i], "old");
      WriteFile(dir / (names[i] + ".old"), "older");
      if (c.hasNew[i]) WriteFile(dir / ChangeFileExt(names[i], ".new"), "new");
    }
    EXPECT_EQ(ReplaceProgramFiles(dir.path(), names), c.all);
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(ReadFile(dir / names[i]), c.hasNew[i] ? "new" : "old");
      EXPECT_FALSE(Exists(dir / ChangeFileExt(names[i], ".new")));
      EXPECT_FALSE(Exists(dir / ChangeFileExt(names[i], ".old")));
    }
  }
}

// A copy of the program in its own folder, with a ".new" copy beside it, is run with
// /completeupdate. The ".new" file must be gone, the executable still there, and ShowUpdatedBubble
// set to 1 in this home's settings.
TEST_F(ProgramTest, CompleteUpdateModeReplacesTheExecutableAndSetsTheBubble) {
  TTempDir install;
  const std::string exe = install / "varnel-storage";
  ASSERT_TRUE(ForceCopyFile(kProgram, exe, false, true));
  ASSERT_TRUE(ForceCopyFile(kProgram, exe + ".new", false, true));
  WriteFile(install / "marker", "");
  TChild c(exe, {"/completeupdate"});
  int code = -1;
  ASSERT_TRUE(c.WaitExit(20s, code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(Exists(exe + ".new"));
  EXPECT_TRUE(Exists(exe));
  TSettings s(home.dataHome());
  EXPECT_EQ(s.GetInt("ShowUpdatedBubble"), 1);
}
