// The program as a whole against the reference service: the install and uninstall modes send
// their reports, and a running headless program takes the daily report's versions, installs a
// package signed with the key built into it and nothing else.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/FileUtil.h"
#include "platform/NamedObjects.h"
#include "refservice/RefService.h"
#include "service/HitsUnit.h"
#include "settings/SettingsUnit.h"
#include "tests/TestSupport.h"
#include "tests/service/ServiceFixture.h"

using namespace varnel;
using namespace varnel::test;
using namespace std::chrono_literals;

namespace {

const std::string kProgram = VARNEL_PROGRAM;
// The same program with the test update key of VARNEL_TEST_KEY_PEM.
const std::string kTestKeyProgram = VARNEL_TESTKEY_PROGRAM;

class ProgramReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ref::TRefConfig c;
    c.dataFolder = home.root() + "service";
    c.log = [](const std::string&) {};
    service = std::make_unique<ref::TRefService>(c);
    ASSERT_TRUE(service->Start());
    TSettings s(home.dataHome());
    std::string base = service->BaseUrl();
    s.SetValue("URLHOMEPAGE", base.substr(0, base.size() - 1));
    s.SetValue("CAFile", service->CertFile());
    s.SetValue("UserName", "user@example.com");
    uid = s.GetUid();
  }
  void TearDown() override { service->Stop(); }
  std::vector<ref::TRefReport> ReportsOf(const std::string& kind) {
    std::vector<ref::TRefReport> r;
    for (auto& x : service->Reports())
      if (x.kind == kind) r.push_back(x);
    return r;
  }
  int RunToEnd(const std::string& program, const std::vector<std::string>& args) {
    TChild c(program, args);
    int code = -1;
    EXPECT_TRUE(c.WaitExit(30s, code)) << "did not end in time";
    return code;
  }

  TIsolatedHome home;
  std::unique_ptr<ref::TRefService> service;
  std::string uid;
};

}  // namespace

TEST_F(ProgramReportsTest, InstallAndUninstallModesReportTheirInstallation) {
  ASSERT_EQ(RunToEnd(kProgram, {"/INSTALL"}), 0);
  ASSERT_EQ(RunToEnd(kProgram, {"/UNINSTALL"}), 0);
  auto got = ReportsOf("install");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].action, "INQXR");
  EXPECT_EQ(got[1].action, "UNQXR");
  for (const auto& r : got) {
    EXPECT_EQ(r.Param("UID"), uid);
    EXPECT_EQ(r.Param("CFG"), "1");
  }
  EXPECT_EQ(got[0].Param("LOG"), "");
  EXPECT_EQ(got[1].Param("LOG"), "user@example.com");
}

TEST_F(ProgramReportsTest, RunningProgramRefusesAPackageNotSignedWithItsKey) {
  // A copy of the program in a folder of its own: the update must leave that folder alone.
  TTempDir install;
  const std::string exe = install / "varnel-storage";
  ASSERT_TRUE(ForceCopyFile(kProgram, exe, false, true));
  const std::string program = ReadFile(exe);
  TTestKey notOurs;
  const std::string cab = MakeCab(install, {{"varnel-storage", "tampered"}, {"extra.so", "x"}});
  service->PublishUpdate("Varnel Storage 9.9", "p.cab", cab, notOurs.Sign(cab));

  TChild running(exe, {"--headless"});
  ASSERT_TRUE(running.started());
  ASSERT_TRUE(WaitFor([&] { return !ReportsOf("daily").empty(); }, 30s))
      << "no daily report at start";
  // The report holds its mutex until the update run has ended.
  ASSERT_TRUE(WaitFor([&] { return !IsMutexHeld(kDailyHitMutexName); }, 60s));
  TChild stop(exe, {"/stop"});
  int code = -1;
  ASSERT_TRUE(stop.WaitExit(30s, code));
  ASSERT_TRUE(running.WaitExit(60s, code));

  EXPECT_EQ(ReadFile(exe), program);
  EXPECT_FALSE(Exists(install / "extra.so"));
  EXPECT_FALSE(Exists(install / "varnel-storage.new"));
  EXPECT_FALSE(Exists(install / "Update/p.cab")) << "a refused package is not kept";
  TSettings s(home.dataHome());
  EXPECT_EQ(s.GetInt("ShowUpdatedBubble"), 0);
  EXPECT_NE(s.GetDate("LASTUPDATE_DT"), 0.0) << "the versions were read";
}

TEST_F(ProgramReportsTest, RunningProgramInstallsAPackageSignedWithItsKey) {
  TTempDir install;
  const std::string exe = install / "varnel-storage";
  ASSERT_TRUE(ForceCopyFile(kTestKeyProgram, exe, false, true));
  TTestKey ours(VARNEL_TEST_KEY_PEM);
  const std::string cab = MakeCab(install, {{"varnel-storage", "next program"}, {"extra.so", "x"}});
  // Published the way the service program offers one: dropped into its data folder.
  const std::string published = service->Store().DataFolder() + "updates/";
  ForceFolder(published, false, true);
  WriteFile(published + "p.cab", cab);
  WriteFile(published + "p.cab.sig", ours.Sign(cab));

  TChild running(exe, {"--headless"});
  ASSERT_TRUE(running.started());
  ASSERT_TRUE(WaitFor([&] { return !ReportsOf("daily").empty(); }, 30s))
      << "no daily report at start";
  ASSERT_TRUE(WaitFor([&] { return !IsMutexHeld(kDailyHitMutexName); }, 60s));
  // The running program's own file is replaced under it (Linux keeps the running copy alive).
  EXPECT_EQ(ReadFile(exe), "next program");
  EXPECT_EQ(ReadFile(install / "extra.so"), "x");
  EXPECT_FALSE(Exists(install / "varnel-storage.old"));
  EXPECT_FALSE(Exists(install / "Update/p.cab"));
  TChild stop(kProgram, {"/stop"});
  int code = -1;
  ASSERT_TRUE(stop.WaitExit(30s, code));
  ASSERT_TRUE(running.WaitExit(60s, code));
  TSettings s(home.dataHome());
  EXPECT_EQ(s.GetInt("ShowUpdatedBubble"), 1);
}
